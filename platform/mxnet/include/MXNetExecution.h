// Beyond MXNet's predictor calls: which execution runs a predictor's network, and what each of its layers
// costs. A predictor runs its network on its own layers (every layer in the form its arithmetic needs, on
// all of OpenCV's workers) when every layer is one of them, else on OpenCV's dnn module; the dnn network
// stays available as the reference, for tests and benchmarks. Every call returns 0 on success and -1 on
// failure (MXGetLastError tells why).
#pragma once

#include "MXNetPredict.h"

#ifdef __cplusplus
extern "C" {
#endif

// reference 1: the dnn module runs the network from the next forward pass on; 0: the predictor's own
// layers (-1 when the network has a layer they do not compute; the reason names it).
QUOR_MXNET_API int QuorMXPredSetReference(PredictorHandle handle, int reference);
// 1 while the dnn module runs the network, 0 while the predictor's own layers do.
QUOR_MXNET_API int QuorMXPredGetReference(PredictorHandle handle, int* reference);

// The network's layers in the order they run (the builder's layers: one per operator of the symbol that
// computes something). For layer index: its name and type, the milliseconds it took in the last forward
// pass (0 for a layer folded into another one, and before any pass) and its multiply-adds per pass as the
// layer is defined. The texts stay valid until the predictor is freed.
QUOR_MXNET_API int QuorMXPredGetLayerCount(PredictorHandle handle, mx_uint* count);
QUOR_MXNET_API int QuorMXPredGetLayer(PredictorHandle handle, mx_uint index, const char** name,
                                      const char** type, double* milliseconds, double* multiplyAdds);

#ifdef __cplusplus
}
#endif
