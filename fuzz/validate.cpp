// Differential fuzzer of the validating scanner (src/validate.cpp) against
// yyjson: every input is judged by tov_scan_json and by yyjson_read_opts with
// the flags json_validate uses, with and without YYJSON_READ_NUMBER_AS_RAW.
// A "valid" from the scanner for input yyjson refuses is a fault (json_validate
// would answer TRUE); an "invalid" for input yyjson reads is a fault too (it
// only costs time, since yyjson then decides, but it is a wrong answer).
// "unknown" (nesting too deep for the scanner) is counted, and must only come
// with deep nesting.
//
// Built and run by fuzz/validate.sh (make fuzz):
//   validate DATA_DIR SECONDS SEED OUT_DIR
// Each input is copied into a buffer of exactly its size, so that a sanitizer
// build sees any read past the end.
#include "validate.h"

#include <yyjson.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Inputs come in two stages: sweep runs fixed enumerations, then main loops until its time is up
// over random documents and over mutations of a pool of fragments. Each judged input goes through
// harness::check, which asks the scanner and yyjson about the same bytes, counts the outcome under
// the input's family and saves the first disagreements to a folder. One rng is passed by reference
// through the random steps, so an added or removed draw changes later inputs of a seed. Generated
// documents that yyjson reads replace pool entries and feed later mutations. The harness's fault
// count decides the exit status.
const yyjson_read_flag FLAGS = YYJSON_READ_ALLOW_BOM | YYJSON_READ_BIGNUM_AS_RAW;

struct rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n ? (size_t)(next() % n) : 0; }
  bool chance(unsigned percent) { return below(100) < percent; }
  // v must not be empty, since below(0) gives 0 and v[0] is read. The result refers into v, so a
  // pick from a temporary vector has to be used or copied within the same statement.
  template <class T> const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
};

// unknown and raw_disagree are tallied but are no faults; only false_valid and false_invalid also
// raise harness::faults.
struct family_counts {
  uint64_t cases = 0, yy_valid = 0, false_valid = 0, false_invalid = 0, unknown = 0,
           raw_disagree = 0;
};

struct harness {
  std::string out_dir;
  // names and counts run in parallel: family appends to both, and the index it returns stays good
  // when the vectors reallocate, as a reference would not.
  std::vector<std::string> names;
  std::vector<family_counts> counts;
  int saved = 0;
  uint64_t faults = 0;

  size_t family(const char* name) {
    for (size_t i = 0; i < names.size(); i++)
      if (names[i] == name) return i;
    names.push_back(name);
    counts.emplace_back();
    return names.size() - 1;
  }

  // The const_cast holds because yyjson writes into its input only with the in-situ flag, which no
  // caller here passes.
  static bool yy_reads(const std::string& s, yyjson_read_flag flags) {
    yyjson_read_err err;
    yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(s.data()), s.size(), flags, nullptr, &err);
    // Running out of memory says nothing about the input; taken as a refusal, it would turn a
    // correct "valid" into a reported fault.
    if (!doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
      fprintf(stderr, "validate: yyjson ran out of memory\n");
      exit(2);
    }
    yyjson_doc_free(doc);
    return doc != nullptr;
  }

  void save(const char* what, const std::string& s, size_t fam) {
    if (saved >= 20) return;
    std::string path = out_dir + "/" + what + "-" + std::to_string(saved++) + ".json";
    if (FILE* f = fopen(path.c_str(), "wb")) {
      fwrite(s.data(), 1, s.size(), f);
      fclose(f);
    }
    fprintf(stderr, "validate: %s (%s, %zu bytes) saved in %s\n", what, names[fam].c_str(),
            s.size(), path.c_str());
  }

  // Judges one input; returns whether yyjson reads it.
  bool check(size_t fam, const std::string& s) {
    family_counts& c = counts[fam];
    c.cases++;
    // An exact-size copy (a zero-length one is still a distinct block).
    char* copy = static_cast<char*>(malloc(s.size() ? s.size() : 1));
    if (!s.empty()) memcpy(copy, s.data(), s.size());
    tov_verdict v = tov_scan_json(copy, s.size());
    free(copy);
    bool yy = yy_reads(s, FLAGS);
    bool yy_raw = yy_reads(s, FLAGS | YYJSON_READ_NUMBER_AS_RAW);
    // A difference between the two yyjson modes is counted and saved but leaves faults alone; the
    // scanner's verdict is compared with the plain mode only.
    if (yy != yy_raw) {
      c.raw_disagree++;
      save("raw-disagrees", s, fam);
    }
    if (yy) c.yy_valid++;
    if (v == TOV_JSON_UNKNOWN) {
      c.unknown++;
    } else if (v == TOV_JSON_VALID && !yy) {
      c.false_valid++;
      faults++;
      save("false-valid", s, fam);
    } else if (v == TOV_JSON_INVALID && yy) {
      c.false_invalid++;
      faults++;
      save("false-invalid", s, fam);
    }
    return yy;
  }

  void report() const {
    printf("%-12s %10s %10s %11s %13s %8s %12s\n", "family", "inputs", "yyjson ok", "false valid",
           "false invalid", "unknown", "raw differs");
    family_counts t;
    for (size_t i = 0; i < names.size(); i++) {
      const family_counts& c = counts[i];
      printf("%-12s %10llu %10llu %11llu %13llu %8llu %12llu\n", names[i].c_str(),
             (unsigned long long)c.cases, (unsigned long long)c.yy_valid,
             (unsigned long long)c.false_valid, (unsigned long long)c.false_invalid,
             (unsigned long long)c.unknown, (unsigned long long)c.raw_disagree);
      t.cases += c.cases;
      t.yy_valid += c.yy_valid;
      t.false_valid += c.false_valid;
      t.false_invalid += c.false_invalid;
      t.unknown += c.unknown;
      t.raw_disagree += c.raw_disagree;
    }
    printf("%-12s %10llu %10llu %11llu %13llu %8llu %12llu\n", "total",
           (unsigned long long)t.cases, (unsigned long long)t.yy_valid,
           (unsigned long long)t.false_valid, (unsigned long long)t.false_invalid,
           (unsigned long long)t.unknown, (unsigned long long)t.raw_disagree);
  }
};

// Bytes that matter to the grammar, to UTF-8 and to whitespace.
const std::vector<unsigned char> interesting = {
    ' ', '\t', '\n', '\r', '\v', '\f', 0, '"', '\\', '/', '{', '}', '[', ']', ':', ',',
    '0', '1', '9', '-', '+', '.', 'e', 'E', 't', 'r', 'u', 'f', 'a', 'l', 's', 'n',
    'b', 'x', 'N', 'I', 0x1F, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
    0xC2, 0xDF, 0xE0, 0xED, 0xEE, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xBB};

// The first six are JSON whitespace; vertical tab, form feed, NUL, U+00A0 and the byte order mark
// are not. The NUL needs the counted constructor, since a literal would end at it and give an
// empty string.
const std::vector<std::string> spaces = {" ", "\t", "\n", "\r", "\r\n", "  \n    ",
                                         "\v", "\f", std::string(1, '\0'), "\xc2\xa0",
                                         "\xef\xbb\xbf"};

std::string read_file(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// ---- generated documents ------------------------------------------------

struct generator {
  rng& r;
  unsigned fault;  // per mille chance of a deliberate fault at each step
  explicit generator(rng& rr, unsigned f) : r(rr), fault(f) {}

  // With fault 0 this is never true, yet it still takes a draw. That does not make a document
  // valid: escape writes broken escapes without asking oops.
  bool oops() { return r.below(1000) < fault; }

  void space(std::string& s) {
    if (oops()) { s += r.pick(spaces); return; }
    switch (r.below(6)) {
    case 0: s += ' '; break;
    case 1: s += "\n  "; break;
    case 2: s += std::string(r.below(40), ' '); break;
    case 3: {
      size_t n = r.below(5);
      for (size_t i = 0; i < n; i++) s += " \t\n\r"[r.below(4)];
      break;
    }
    default: break;
    }
  }

  void hex4(std::string& s, unsigned v) {
    static const char* digits[2] = {"0123456789abcdef", "0123456789ABCDEF"};
    const char* d = digits[r.below(2)];
    for (int sh = 12; sh >= 0; sh -= 4) s += d[(v >> sh) & 0xF];
  }

  // Any 16-bit unit may come out, lone surrogates included; the first two cases and the list make
  // surrogates and their borders far more frequent than an even draw would.
  unsigned any_unit() {
    switch (r.below(6)) {
    case 0: return 0xD800 + (unsigned)r.below(0x400);
    case 1: return 0xDC00 + (unsigned)r.below(0x400);
    case 2: return (unsigned)r.below(0x80);
    case 3: return r.pick(std::vector<unsigned>{0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFF, 0});
    default: return (unsigned)r.below(0x10000);
    }
  }

  // Without a fault, only the first of the four kinds is sure to be a valid escape; the others can
  // be broken even when fault is 0.
  void escape(std::string& s) {
    s += '\\';
    if (oops()) {
      s += (char)r.pick(interesting);
      return;
    }
    switch (r.below(4)) {
    case 0: s += "\"\\/bfnrt"[r.below(8)]; break;
    case 1: s += 'u'; hex4(s, any_unit()); break;
    case 2: {  // a surrogate pair, sometimes broken
      s += 'u';
      hex4(s, 0xD800 + (unsigned)r.below(0x400));
      if (r.chance(90)) s += "\\u";
      else s += r.pick(std::vector<std::string>{"\\", "u", "\\x", "\\U", ""});
      hex4(s, r.chance(85) ? 0xDC00 + (unsigned)r.below(0x400) : any_unit());
      break;
    }
    default: {  // cut short or with a non-hex digit
      s += 'u';
      size_t n = r.below(5);
      for (size_t i = 0; i < n; i++)
        s += r.chance(80) ? "0123456789abcdefABCDEF"[r.below(22)] : (char)r.pick(interesting);
      break;
    }
    }
  }

  // The first three cases cover the two-, three- and four-byte ranges, the list mostly their
  // edges. The bytes are built apart from s, so that a fault damages this character only: 0x3042
  // becomes E3 81 82.
  void utf8(std::string& s) {
    unsigned cp;
    switch (r.below(5)) {
    case 0: cp = 0x80 + (unsigned)r.below(0x780); break;
    case 1: cp = 0x800 + (unsigned)r.below(0xF800); break;
    case 2: cp = 0x10000 + (unsigned)r.below(0x100000); break;
    case 3: cp = r.pick(std::vector<unsigned>{0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, 0xD7FF, 0xE000, 0xFEFF, 0x2028}); break;
    default: cp = 0x3040 + (unsigned)r.below(0x60); break;
    }
    // Surrogates have no UTF-8 form, so a draw from 0xD800..0xDFFF moves to 0xE000 and the
    // character stays valid until the fault step.
    if (cp >= 0xD800 && cp < 0xE000) cp = 0xE000;
    std::string b;
    if (cp < 0x800) {
      b += (char)(0xC0 | cp >> 6);
      b += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      b += (char)(0xE0 | cp >> 12);
      b += (char)(0x80 | (cp >> 6 & 0x3F));
      b += (char)(0x80 | (cp & 0x3F));
    } else {
      b += (char)(0xF0 | cp >> 18);
      b += (char)(0x80 | (cp >> 12 & 0x3F));
      b += (char)(0x80 | (cp >> 6 & 0x3F));
      b += (char)(0x80 | (cp & 0x3F));
    }
    if (oops()) {
      switch (r.below(4)) {
      case 0: b.resize(r.below(b.size())); break;      // cut short
      case 1: b[r.below(b.size())] = (char)r.below(256); break;
      case 2: b += (char)(0x80 + r.below(0x40)); break;  // a stray continuation
      default: b = std::string(1, (char)(0x80 + r.below(0x80))); break;
      }
    }
    s += b;
  }

  void string(std::string& s) {
    s += '"';
    size_t n = r.below(r.chance(10) ? 100 : 12);
    for (size_t i = 0; i < n; i++) {
      switch (r.below(8)) {
      case 0: escape(s); break;
      case 1: utf8(s); break;
      case 2: if (oops()) s += (char)r.below(0x20); else s += 'z'; break;
      // Printable ASCII, 0x20 to 0x7E; a quote or backslash becomes q, since it would close the
      // string or start an escape by accident.
      default: s += (char)(' ' + r.below(95)); if (s.back() == '"' || s.back() == '\\') s.back() = 'q'; break;
      }
    }
    if (!oops()) s += '"';
  }

  void digits(std::string& s, size_t n, bool lead) {
    for (size_t i = 0; i < n; i++) s += (char)('0' + (lead && i == 0 ? 1 + r.below(9) : r.below(10)));
  }

  void number(std::string& s) {
    if (oops()) {  // any string over the number alphabet
      size_t n = 1 + r.below(8);
      for (size_t i = 0; i < n; i++) s += "-+.eE0123456789"[r.below(15)];
      return;
    }
    if (r.chance(30)) s += '-';
    // 300 to 499 more digits can take the integer past the range of a double (about 1.8e308);
    // FLAGS has yyjson keep such a number as raw text instead of refusing it.
    size_t big = r.chance(5) ? 300 + r.below(200) : 0;
    if (r.chance(20)) s += '0';
    else digits(s, 1 + r.below(20) + big, true);
    if (r.chance(40)) {
      s += '.';
      digits(s, 1 + r.below(20) + (r.chance(5) ? 400 : 0), false);
    }
    if (r.chance(30)) {
      s += "eE"[r.below(2)];
      if (r.chance(50)) s += "+-"[r.below(2)];
      digits(s, 1 + (r.chance(10) ? r.below(30) : r.below(3)), false);
    }
  }

  void literal(std::string& s) {
    static const std::vector<std::string> words = {"true", "false", "null"};
    std::string w = r.pick(words);
    if (oops()) {
      switch (r.below(4)) {
      case 0: w.resize(r.below(w.size())); break;
      case 1: w[r.below(w.size())] ^= 0x20; break;
      case 2: w += (char)r.pick(interesting); break;
      default: w = r.pick(std::vector<std::string>{"NaN", "Infinity", "-Infinity", "nul", "True", "nan", "inf"}); break;
      }
    }
    s += w;
  }

  void value(std::string& s, int depth) {
    // Past depth 12 only scalars are left, so the recursion ends with at most 13 containers
    // nested. Fault-free documents tend to stay small anyway: a container has 2.5 entries on
    // average and a third of the values are containers, about 0.83 inner containers for each.
    size_t kind = r.below(depth > 12 ? 4 : 6);
    switch (kind) {
    case 0: string(s); break;
    case 1: number(s); break;
    case 2: literal(s); break;
    case 3: if (oops()) s += (char)r.pick(interesting); else number(s); break;
    case 4: case 5: {
      bool obj = kind == 4;
      s += obj ? '{' : '[';
      size_t n = r.below(6);
      for (size_t i = 0; i < n; i++) {
        space(s);
        if (obj) {
          if (oops()) value(s, depth + 1); else string(s);
          space(s);
          if (!oops()) s += ':';
          space(s);
        }
        value(s, depth + 1);
        space(s);
        if (i + 1 < n || oops()) s += ',';
      }
      space(s);
      // One fault drops the closing bracket; failing that, a second draw may swap it for the other
      // kind.
      if (!oops()) s += oops() ? (obj ? ']' : '}') : (obj ? '}' : ']');
      break;
    }
    }
  }

  std::string document() {
    std::string s;
    if (r.chance(5)) s += "\xef\xbb\xbf";
    space(s);
    value(s, 0);
    space(s);
    // A second root value. The two may still join into one, as 1 and 2 into 12, so a fault does
    // not prove the document invalid.
    if (oops()) value(s, 0);
    return s;
  }
};

// A string of three-byte characters (the scanner checks runs of them by
// blocks), at any offset, sometimes broken: a byte changed, an overlong
// form, an encoded surrogate, a character cut short, or other lengths.
std::string utf8_run(rng& r) {
  // Spaces and letters put the run at byte offset 2 to 24, so that its characters meet block
  // borders at different places.
  std::string s = "[" + std::string(r.below(4), ' ') + "\"" + std::string(r.below(20), 'a');
  size_t n = 1 + r.below(r.chance(20) ? 60 : 12);
  for (size_t i = 0; i < n; i++) {
    // One in ten comes from 0x800..0xFFF or 0xD000..0xD7FF, whose lead bytes E0 and ED allow only
    // part of the continuation range as second byte.
    unsigned cp = r.chance(10) ? (r.chance(50) ? 0x800 + (unsigned)r.below(0x800)
                                                : 0xD000 + (unsigned)r.below(0x800))
                               : 0x800 + (unsigned)r.below(0xF800);
    if (cp >= 0xD800 && cp < 0xE000) cp -= 0x800;
    s += (char)(0xE0 | cp >> 12);
    s += (char)(0x80 | (cp >> 6 & 0x3F));
    s += (char)(0x80 | (cp & 0x3F));
    if (r.chance(3)) s += 'c';
  }
  if (r.chance(60)) {
    size_t at = 1 + r.below(s.size() - 1);
    switch (r.below(6)) {
    case 0: s[at] = (char)r.below(256); break;
    case 1: s.insert(at, r.chance(50) ? "\xe0\x80\x80" : std::string{(char)0xE0, (char)(0x80 + r.below(0x20)), (char)0x80}); break;
    case 2: s.insert(at, std::string{(char)0xED, (char)(0xA0 + r.below(0x20)), (char)(0x80 + r.below(0x40))}); break;
    case 3: s.erase(at, 1); break;
    // The lead is 0xC2..0xF4 with a single continuation byte: a complete character up to 0xDF, one
    // cut short from 0xE0 on.
    case 4: s.insert(at, std::string{(char)(0xC2 + r.below(0x33)), (char)(0x80 + r.below(0x40))}); break;
    default: s.insert(at, std::string{(char)0xF0, (char)0x9F, (char)0x98, (char)0x80}); break;
    }
  }
  s += "\"";
  if (r.chance(80)) s += "]";
  return s;
}

// Nesting of n containers, closed or not, around a value.
std::string nested(rng& r, size_t n) {
  std::string s, close;
  for (size_t i = 0; i < n; i++) {
    if (r.chance(50)) {
      s += "[";
      close += "]";
    } else {
      s += "{\"k\":";
      close += "}";
    }
    if (r.chance(5)) s += ' ';
  }
  s += r.chance(50) ? "1" : "[]";
  // close was gathered in opening order, so reversing it closes the innermost first: an array
  // around an object around 1 gives [{"k":1}].
  std::string tail(close.rbegin(), close.rend());
  if (r.chance(30)) {
    size_t at = r.below(tail.size() + 1);
    switch (r.below(3)) {
    case 0: tail.resize(at); break;
    case 1: tail.insert(at, ","); break;
    default: if (at < tail.size()) tail[at] = tail[at] == ']' ? '}' : ']'; break;
    }
  }
  return s + tail;
}

// ---- mutations ------------------------------------------------------------

void mutate(rng& r, std::string& s, const std::vector<std::string>& pool) {
  size_t n = 1 + r.below(r.chance(20) ? 8 : 2);
  for (size_t k = 0; k < n; k++) {
    // The place may equal the size: inserts then append, while the cases that change or erase a
    // byte test for it first. An empty s can thus only grow.
    size_t at = r.below(s.size() + 1);
    switch (r.below(7)) {
    case 0:
      if (at < s.size()) s[at] = (char)(s[at] ^ (1 << r.below(8)));
      break;
    case 1:
      if (at < s.size()) s[at] = (char)r.pick(interesting);
      break;
    case 2:
      s.insert(at, 1, (char)(r.chance(70) ? r.pick(interesting) : r.below(256)));
      break;
    case 3:
      if (at < s.size()) s.erase(at, 1 + r.below(r.chance(10) ? 64 : 3));
      break;
    case 4:
      s.resize(at);
      break;
    case 5: {  // a splice from another input
      const std::string& o = r.pick(pool);
      if (o.empty()) break;
      size_t from = r.below(o.size()), len = 1 + r.below(r.chance(20) ? 200 : 16);
      s.insert(at, o.substr(from, len));
      break;
    }
    default:
      s.insert(at, r.pick(spaces));
      break;
    }
  }
}

// Values cut out of a large document, written compact or pretty.
void harvest(rng& r, const std::string& text, std::vector<std::string>& out, size_t want) {
  yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
  if (!doc) return;
  std::vector<yyjson_val*> vals;
  std::vector<yyjson_val*> todo = {yyjson_doc_get_root(doc)};
  while (!todo.empty()) {
    yyjson_val* v = todo.back();
    todo.pop_back();
    vals.push_back(v);
    if (yyjson_is_arr(v)) {
      size_t i, m;
      yyjson_val* e;
      yyjson_arr_foreach(v, i, m, e) todo.push_back(e);
    } else if (yyjson_is_obj(v)) {
      size_t i, m;
      yyjson_val *k, *e;
      yyjson_obj_foreach(v, i, m, k, e) { todo.push_back(k); todo.push_back(e); }
    }
  }
  // The values point into doc, which is therefore freed only after the last one is written.
  // Fragments that are too long or fail to be written are not drawn again, so fewer than want may
  // be added.
  for (size_t i = 0; i < want; i++) {
    yyjson_val* v = r.pick(vals);
    size_t len = 0;
    char* json = yyjson_val_write(v, r.chance(50) ? YYJSON_WRITE_PRETTY : 0, &len);
    if (!json) continue;
    if (len < 4096 || r.chance(5)) out.emplace_back(json, len);
    free(json);
  }
  yyjson_doc_free(doc);
}

// ---- exhaustive sweeps ------------------------------------------------------

void sweep(harness& h) {
  size_t f = h.family("bytes");
  // All 256 one-byte and 65536 two-byte inputs. Three full bytes would make 16.7 million, so the
  // triples below use the 57 interesting bytes, 185193 inputs.
  for (int a = 0; a < 256; a++) {
    h.check(f, std::string(1, (char)a));
    for (int b = 0; b < 256; b++) h.check(f, std::string{(char)a, (char)b});
  }
  for (unsigned char a : interesting)
    for (unsigned char b : interesting)
      for (unsigned char c : interesting) h.check(f, std::string{(char)a, (char)b, (char)c});

  f = h.family("utf8");
  const std::vector<int> tail = {0x00, 0x22, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                 0xA0, 0xBF, 0xC0, 0xF5, 0xFF};
  for (int a = 0x80; a < 256; a++)
    for (int b = 0; b < 256; b++)
      for (int c : tail)
        for (int d : tail) {
          std::string s = {'"', (char)a, (char)b, (char)c, (char)d, '"'};
          h.check(f, s);
          // Drops the final quote, so the input ends inside the string unless an earlier byte
          // closes it; with d = 0x22, the bytes a, b and c can be the whole content.
          h.check(f, s.substr(0, 5));
        }

  f = h.family("escapes");
  for (int c = 0; c < 256; c++) {
    h.check(f, std::string("\"\\") + (char)c + "\"");
    h.check(f, std::string("[\"\\") + (char)c);
  }
  char buf[32];
  // Each of the 65536 units goes through four forms: alone, before a low surrogate, after a high
  // one, and after a high one with the closing quote left off. The second is a proper pair for u
  // in 0xD800..0xDBFF, the third for 0xDC00..0xDFFF.
  for (unsigned u = 0; u < 0x10000; u++) {
    snprintf(buf, sizeof buf, "\"\\u%04x\"", u);
    h.check(f, buf);
    snprintf(buf, sizeof buf, "\"\\u%04X\\udc00\"", u);
    h.check(f, buf);
    snprintf(buf, sizeof buf, "\"\\ud800\\u%04x\"", u);
    h.check(f, buf);
    snprintf(buf, sizeof buf, "\"\\udbff\\u%04X", u);  // unterminated
    h.check(f, buf);
  }
  for (int c = 0; c < 256; c++) {
    for (int at = 0; at < 4; at++) {
      std::string s = "\"\\u0041\"";
      s[3 + at] = (char)c;
      h.check(f, s);
      // In the pair, the first unit's digits are at 3 to 6, the second backslash and u at 7 and 8,
      // and the second unit's digits at 9 to 12.
      std::string p = "\"\\ud83d\\ude00\"";
      p[3 + at] = (char)c;
      h.check(f, p);
      p = "\"\\ud83d\\ude00\"";
      p[9 + at] = (char)c;
      h.check(f, p);
      p = "\"\\ud83d\\ude00\"";
      p[7 + at % 2] = (char)c;
      h.check(f, p);
    }
  }

  f = h.family("numbers");
  const char alpha[] = "-+.eE0123456789";
  std::string s;
  for (int len = 1; len <= 5; len++) {
    std::vector<int> idx(len, 0);
    for (;;) {
      s.clear();
      for (int i : idx) s += alpha[i];
      h.check(f, s);
      h.check(f, "[" + s + "]");
      h.check(f, "{\"a\":" + s + "}");
      // Adds one to the last position and carries: for length 2, {0,14} goes to {1,0}. When the
      // carry leaves the first position, all combinations of this length are done. The 15 has to
      // match the number of characters in alpha.
      int i = len - 1;
      while (i >= 0 && ++idx[i] == 15) idx[i--] = 0;
      if (i < 0) break;
    }
  }
  for (const std::string& big : std::vector<std::string>{std::string(400, '9'), "1" + std::string(400, '0'),
                          "-" + std::string(400, '7'), "0." + std::string(400, '1'),
                          "1e99999999999999999999999", "-1e-99999999999999999999",
                          "1E+400", "1e-400", "18446744073709551616", "-9223372036854775809",
                          "1" + std::string(400, '0') + ".5e-400"}) {
    h.check(f, big);
    h.check(f, "[" + big + ",1]");
    h.check(f, "[" + big + "x]");
  }

  f = h.family("literals");
  for (std::string w : std::vector<std::string>{"true", "false", "null", "NaN", "Infinity", "-Infinity", "nan", "inf"}) {
    // n runs from 0 to the full length: at 0 the inputs are the empty text, [], [ and each
    // interesting byte by itself.
    for (size_t n = 0; n <= w.size(); n++) {
      std::string p = w.substr(0, n);
      h.check(f, p);
      h.check(f, "[" + p + "]");
      h.check(f, "[" + p);
      for (unsigned char c : interesting) h.check(f, p + (char)c);
    }
  }

  f = h.family("space");
  for (const std::string& a : spaces)
    for (const std::string& b : spaces) {
      h.check(f, a + "1" + b);
      h.check(f, a + "[1," + b + "2]");
      h.check(f, "{" + a + "\"k\"" + b + ":" + a + "[]" + b + "}");
      h.check(f, a + b);
      h.check(f, "\xef\xbb\xbf" + a + "{}" + b);
    }
  // Whole, cut and doubled byte order marks, in front, inside, after a value and in a string,
  // where a whole one is the ordinary character U+FEFF.
  for (std::string bom : std::vector<std::string>{"\xef\xbb\xbf", "\xef\xbb", "\xef", "\xef\xbb\xbf\xef\xbb\xbf"}) {
    h.check(f, bom);
    h.check(f, bom + "1");
    h.check(f, bom + " []");
    h.check(f, "[" + bom + "1]");
    h.check(f, "1" + bom);
    h.check(f, "\"" + bom + "\"");
  }
}

}  // namespace

// Exits with 0 when no verdict was at fault, 1 when some were, and 2 when the run could not be
// done: too few arguments, a sample document missing or empty, or yyjson out of memory.
int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: validate DATA_DIR|\"\" SECONDS SEED OUT_DIR\n");
    return 2;
  }
  std::string data = argv[1];
  double seconds = atof(argv[2]);
  uint64_t seed = strtoull(argv[3], nullptr, 10);
  harness h;
  h.out_dir = argv[4];
  // The multiplier is odd, so different 64-bit seeds give different starting states; seed 0 starts
  // at 1.
  rng r{seed * 0x2545F4914F6CDD1Dull + 1};
  // The clock starts before the sweeps, so SECONDS includes them: when they take longer, they
  // still run to the end and no random round follows.
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  // The sample documents, when a folder of them is given ("" for none).
  std::vector<std::string> docs;
  for (const char* name : {"twitter.json", "citm_catalog.json", "canada.json"}) {
    if (data.empty()) break;
    std::string s = read_file(data + "/" + name);
    if (s.empty()) {
      fprintf(stderr, "validate: cannot read %s/%s\n", data.c_str(), name);
      return 2;
    }
    docs.push_back(s);
  }
  size_t f = h.family("documents");
  for (const std::string& d : docs) {
    if (!h.check(f, d)) fprintf(stderr, "validate: yyjson refuses a shared document\n");
    h.check(f, "\xef\xbb\xbf" + d);
  }

  sweep(h);
  printf("validate: sweeps done in %.1f s\n", elapsed());

  std::vector<std::string> pool;
  for (const std::string& d : docs) harvest(r, d, pool, 3000);
  // Without them, the fragments start as generated documents.
  while (pool.size() < 3000 && docs.empty()) {
    generator g(r, r.chance(50) ? 0 : (unsigned)(1 + r.below(30)));
    pool.push_back(g.document());
  }
  // Registered before the loop, so that they appear in the report in this order even when they get
  // no inputs.
  size_t f_doc = h.family("doc-mutant"), f_frag = h.family("fragment"),
         f_gen = h.family("generated"), f_deep = h.family("deep"),
         f_mut = h.family("gen-mutant"), f_run = h.family("utf8-run");
  uint64_t round = 0;
  while (elapsed() < seconds) {
    round++;
    // Whole documents and deep nesting are the large inputs, so they come only every 64th and
    // 256th round.
    if (round % 64 == 0 && !docs.empty()) {  // a whole sample document, mutated
      std::string s = r.pick(docs);
      mutate(r, s, pool);
      h.check(f_doc, s);
    }
    if (round % 256 == 0) {
      size_t n = r.chance(20) ? 64 * 1024 - 4 + r.below(8) : 1 + r.below(5000);
      h.check(f_deep, nested(r, n));
    }
    h.check(f_run, utf8_run(r));
    std::string s = r.pick(pool);
    if (r.chance(90)) mutate(r, s, pool);
    h.check(f_frag, s);

    generator g(r, r.chance(50) ? 0 : (unsigned)(1 + r.below(30)));
    s = g.document();
    // Only text that yyjson reads enters the pool, in place of a random entry, so the pool keeps
    // its size. It is stored as a copy before the mutation below changes s.
    if (h.check(f_gen, s)) pool[r.below(pool.size())] = s;
    mutate(r, s, pool);
    h.check(f_mut, s);
  }
  printf("validate: seed %llu, %.0f s\n", (unsigned long long)seed, elapsed());
  h.report();
  if (h.faults) {
    printf("validate: %llu inputs judged differently from yyjson\n", (unsigned long long)h.faults);
    return 1;
  }
  return 0;
}
