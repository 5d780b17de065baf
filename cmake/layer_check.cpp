// Linked with one layer's library in whole and the layers below it only:
// the link fails when the layer uses anything of a layer above it.
int main() { return 0; }
