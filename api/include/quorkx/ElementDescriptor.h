/* The records by which frames and their elements travel between modules and the host. Plain C, so that
 * the exported interface can hand them to C hosts unchanged. */
#ifndef QUORKX_ELEMENT_DESCRIPTOR_H
#define QUORKX_ELEMENT_DESCRIPTOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One buffer of the frame pool: 100 x group + buffer (0 to 2); -1 means no frame. */
typedef int32_t FrameHandle;

/* One output element of a module.
 * flag: 0, every pool buffer owns a data block for the element; non-zero, the pool gives no block and
 *       copy requests for the element are refused.
 * code: element type in the high 16 bits (a label for the host), element index in the low 16 bits.
 * size: the element's size in bytes; one integer owned by the module, shared by every copy of the
 *       descriptor.
 * data: the element's bytes in one buffer. */
typedef struct ElementDescriptor {
  uint32_t flag;
  uint32_t code;
  int32_t* size;
  void* data;
} ElementDescriptor;

/* One entry of a host copy request.
 * data:  destination, or null to skip the element.
 * index: element position in the module's list.
 * size:  the number of bytes to copy; the size query points it at the element's own size. */
typedef struct DataElementRequest {
  void* data;
  uint16_t index;
  int32_t* size;
} DataElementRequest;

/* Called on the publishing module's thread with the handle of its new frame. */
typedef void (*FrameDataCallback)(int frameHandle);

#ifdef __cplusplus
}
#endif

#endif /* QUORKX_ELEMENT_DESCRIPTOR_H */
