#include <cmath>
int x;
