// The host's entry points into vorbel.so. Placeholder until the bridge lands.
extern "C" __attribute__((visibility("default"))) unsigned int Supports() { return 0x30200; }
