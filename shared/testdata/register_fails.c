/* A library whose registration reports a failure. */
int DllRegisterServer(void) { return 0x80004005; }
