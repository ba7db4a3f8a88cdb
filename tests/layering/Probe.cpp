// Compiled with one layer's flags: includes the header named by RELUMINA_PROBE_HEADER. The tests in
// CMakeLists.txt beside it expect a layer's own header to compile and a higher layer's header not
// to be found.
#include RELUMINA_PROBE_HEADER

int ReluminaLayerProbe() { return 0; }
