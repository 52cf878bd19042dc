#pragma once
#include "libLinker/hid_backend.h"

// The backend that serves "sim:" device paths.
IHidBackend& simHidBackend();
