/*
 * Prints a usage line to standard error and returns 2.
 */
#include <cstdio>

int main() {
  std::fputs("usage: pimlax-service serve\n", stderr);
  return 2;
}
