// A library without the registration export, for the registration tests.
extern "C" __attribute__((visibility("default"))) int PavrixTestlibSomethingElse() { return 42; }
