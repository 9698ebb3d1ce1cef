/* A device module for the loader tests: one entry point. */
__attribute__((visibility("default"))) int KexTestEntry(void)
{
    return 42;
}
