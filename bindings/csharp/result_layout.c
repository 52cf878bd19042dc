/* Prints the native layout of Result, for the comparison with the managed declaration. */
#include <ZorvelHidCoreLib.h>
#include <stdio.h>

int main(void) {
    printf("size %u code %u status %u value1 %u value2 %u text %u\n", (unsigned)sizeof(Result),
           (unsigned)offsetof(Result, code), (unsigned)offsetof(Result, status),
           (unsigned)offsetof(Result, value1), (unsigned)offsetof(Result, value2),
           (unsigned)offsetof(Result, text));
    return 0;
}
