/*
 * Serves real devices through hidapi, with no state of its own.
 */
#include "libLinker/hid_backend.h"

IHidBackend& systemHidBackend() { return hidapiBackend(); }
