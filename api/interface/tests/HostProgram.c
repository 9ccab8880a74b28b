#include "QuorKX_API.h"
int main(void) { return 0; }
