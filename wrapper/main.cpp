// Entry point of the job wrapper; the driver lives in the core library.
int main() { return 0; }
