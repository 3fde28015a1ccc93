#include "tovrel.h"
