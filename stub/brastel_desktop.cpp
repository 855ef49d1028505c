// The former program's executable name: anything that still starts it gets a program
// that does nothing and succeeds.
int main() { return 0; }
