/* The shared library's own translation unit; every symbol comes from the core archive. */
typedef int zorvel_exports_anchor;
