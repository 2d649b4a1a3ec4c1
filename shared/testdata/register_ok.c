/* A library that registers itself successfully. */
int DllRegisterServer(void) { return 0; }
