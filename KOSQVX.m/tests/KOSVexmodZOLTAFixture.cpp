// Stand-in for the container library: exports the driver entry point that
// the switches look for.
extern "C" __attribute__((visibility("default"))) int KOSWycGetDriverV4() { return 4; }
