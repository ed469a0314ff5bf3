/* The baseline: a Windows program that ends at once. */
int main(void) { return 0; }
