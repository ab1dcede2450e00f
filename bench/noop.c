// Does nothing: the cost of starting a C++ program.
int main() { return 0; }
