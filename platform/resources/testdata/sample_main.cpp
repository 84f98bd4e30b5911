// A program that exists to carry resources (sample.rc): the resource and
// type-library tests read them from its file.
int main() { return 0; }
