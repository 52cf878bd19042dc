// Prints the managed layout of Result as the marshaler sees it, in the format of
// result_layout.c, so the test can compare the two.
using System;
using System.Runtime.InteropServices;
using Zorvel.Native;

static class LayoutCheck
{
    static int Main()
    {
        Type t = typeof(Result);
        Console.WriteLine("size {0} code {1} status {2} value1 {3} value2 {4} text {5}",
                          Marshal.SizeOf(t), Marshal.OffsetOf(t, "Code"), Marshal.OffsetOf(t, "Status"),
                          Marshal.OffsetOf(t, "Value1"), Marshal.OffsetOf(t, "Value2"),
                          Marshal.OffsetOf(t, "Text"));
        return 0;
    }
}
