// Device kernels of the crowded walk (written with the GPU backend).
extern "C" {
}
