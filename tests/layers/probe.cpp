// One include, compiled with the include path of one layer: it builds exactly
// when that layer can reach PROBE_HEADER.
#include PROBE_HEADER

int layer_probe;
