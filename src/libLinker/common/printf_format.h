#pragma once
// Marks a printf-like function so that the compiler checks its format against its arguments.
// mingw-w64's C++ runtime formats with its own C99 printf (%zu, %lld), but GCC's "printf" there
// means the older Microsoft dialect: name the GNU one explicitly. clang knows only "printf".
#if defined(__MINGW32__)
#define ZORVEL_PRINTF_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define ZORVEL_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#endif
