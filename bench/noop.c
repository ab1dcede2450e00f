/* Does nothing: the cost of starting a process, linked statically. */
int main(void) { return 0; }
