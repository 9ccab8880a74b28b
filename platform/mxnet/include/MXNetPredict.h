// The network predictor's C interface: create a predictor from a symbol JSON text and the bytes of a
// parameter file, set the input, run forward, read the output, and NDArrays with the one imperative
// operator the segmentation needs ("argmax_channel"). Every call returns 0 on success and -1 on failure;
// MXGetLastError then tells why. Only the processor (device type 1) is available.
#pragma once

#include "QuorMXNetExport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int mx_uint;
typedef float mx_float;
typedef void* PredictorHandle;
typedef void* NDArrayHandle;
typedef void* AtomicSymbolCreator;

QUOR_MXNET_API const char* MXGetLastError();

// input_shape_indptr has num_input_nodes + 1 entries: the shape of input i is
// input_shape_data[indptr[i] .. indptr[i + 1]).
QUOR_MXNET_API int MXPredCreate(const char* symbol_json_str, const void* param_bytes, int param_size,
                                int dev_type, int dev_id, mx_uint num_input_nodes, const char** input_keys,
                                const mx_uint* input_shape_indptr, const mx_uint* input_shape_data,
                                PredictorHandle* out);
QUOR_MXNET_API int MXPredSetInput(PredictorHandle handle, const char* key, const mx_float* data,
                                  mx_uint size);
QUOR_MXNET_API int MXPredForward(PredictorHandle handle);
// The shape stays valid until the predictor is freed.
QUOR_MXNET_API int MXPredGetOutputShape(PredictorHandle handle, mx_uint index, mx_uint** shape_data,
                                        mx_uint* shape_ndim);
QUOR_MXNET_API int MXPredGetOutput(PredictorHandle handle, mx_uint index, mx_float* data, mx_uint size);
QUOR_MXNET_API int MXPredFree(PredictorHandle handle);

QUOR_MXNET_API int MXNDArrayCreate(const mx_uint* shape, mx_uint ndim, int dev_type, int dev_id,
                                   int delay_alloc, NDArrayHandle* out);
QUOR_MXNET_API int MXNDArraySyncCopyFromCPU(NDArrayHandle handle, const void* data, size_t size);
QUOR_MXNET_API int MXNDArraySyncCopyToCPU(NDArrayHandle handle, void* data, size_t size);
QUOR_MXNET_API int MXNDArrayGetShape(NDArrayHandle handle, mx_uint* out_dim, const mx_uint** out_pdata);
QUOR_MXNET_API int MXNDArrayFree(NDArrayHandle handle);

// Imperative operators by name; "argmax_channel" is the one there is: (N, C, ...) -> (N, ...) float
// indices of the largest value over axis 1, the first one on equal values. With *num_outputs 0 the
// outputs are created and *outputs points to an array valid until the next call on this thread.
QUOR_MXNET_API int NNGetOpHandle(const char* op_name, AtomicSymbolCreator* op_out);
QUOR_MXNET_API int MXImperativeInvoke(AtomicSymbolCreator creator, int num_inputs, NDArrayHandle* inputs,
                                      int* num_outputs, NDArrayHandle** outputs, int num_params,
                                      const char** param_keys, const char** param_vals);

#ifdef __cplusplus
}
#endif
