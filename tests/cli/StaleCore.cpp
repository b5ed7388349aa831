// A renderer module as an older build left it: its entry point, but no
// interface to check.
extern "C" __attribute__((visibility("default"))) int MarvoletRenderMain(const void*, const void*) {
    return 0;
}
