# A local HTTP server for the tests of URLs: python3's http.server serving a
# folder on 127.0.0.1, on a port the system picks, started and stopped by
# the test through its process id. Beyond the folder's files (and 404 for
# others) it has /hang/..., which answers nothing for a minute,
# /stall/..., which sends half of what it promises and then nothing,
# /moved/<name>, which redirects to /<name>, and /loop/..., which redirects
# to itself.
http_server_script <- r"(
import http.server, socketserver, sys, time, functools

class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/hang/"):
            time.sleep(60)
            return
        if self.path.startswith("/loop/"):
            self.send_response(302)
            self.send_header("Location", self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/moved/"):
            self.send_response(302)
            self.send_header("Location", self.path[len("/moved"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/stall/"):
            body = b'[' + b'1,' * 100000
            self.send_response(200)
            self.send_header("Content-Length", str(len(body) * 2))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            time.sleep(60)
            return
        super().do_GET()
    def log_message(self, *args):
        pass

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

root, port_file = sys.argv[1], sys.argv[2]
server = Server(("127.0.0.1", 0), functools.partial(Handler, directory=root))
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
)"

# Starts a server for the files in `dir`: a list of its base URL, its port
# and stop(). Skips the test when python3 is missing.
start_http_server <- function(dir) {
  python <- Sys.which("python3")
  testthat::skip_if(python == "", "python3 is needed for a local HTTP server")
  testthat::skip_if_not(capabilities("libcurl"), "R was built without libcurl")
  script <- tempfile(fileext = ".py")
  port_file <- tempfile()
  writeLines(http_server_script, script)
  cmd <- sprintf("%s %s %s %s >/dev/null 2>&1 & echo $!", shQuote(python), shQuote(script),
                 shQuote(dir), shQuote(port_file))
  pid <- as.integer(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE))
  stop_server <- function() {
    tools::pskill(pid)
    unlink(c(script, port_file))
  }
  for (i in 1:200) if (file.exists(port_file)) break else Sys.sleep(0.05)
  if (!file.exists(port_file)) {
    stop_server()
    testthat::skip("the local HTTP server did not start")
  }
  port <- readLines(port_file, warn = FALSE)
  list(url = sprintf("http://127.0.0.1:%s", port), port = as.integer(port), pid = pid, stop = stop_server)
}
