// Modules that the library tests load by their Windows names. Built twice: as
// libtarn_sysmodule.so beside the test program, and (with TARN_LAZY_MODULE) as
// libtarn_syslazy.so, which calls a function that no library defines, so that it loads only when
// its functions are bound as they are first called.
extern "C" {

#ifdef TARN_LAZY_MODULE
void tarn_syslazy_absent();
__attribute__((visibility("default"))) void tarn_syslazy_calls_absent() { tarn_syslazy_absent(); }
__attribute__((visibility("default"))) int tarn_syslazy_answer() { return 7; }
#else
__attribute__((visibility("default"))) int tarn_sysmodule_answer() { return 42; }
__attribute__((visibility("default"))) int tarn_sysmodule_twice(int x) { return 2 * x; }
#endif
}
