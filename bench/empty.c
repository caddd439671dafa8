/* The yardstick: the cheapest a static program can start and end. */
int main(void) { return 0; }
