/*
 * Forwards result and status codes to the library's own text functions.
 */
#include "race/result_code.h"

std::string resultCodeText(int32_t code) { return zorvelResultCodeText(code); }

std::string statusCodeText(int32_t status) { return zorvelStatusCodeText(status); }
