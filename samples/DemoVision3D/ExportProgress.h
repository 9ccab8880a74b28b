// The scene-object export's overall percentage from the reconstruction module's progress reports: stage
// 48 (the volume pass) fills the first 90 %, stage 49 (the object extraction) the last 10 %; a report of
// any other stage keeps the current phase. A failure (stage 50) keeps the percentage and carries the error.
#pragma once

#include "QuorKX_Ids.h"

namespace demovision3d {

struct ExportProgress {
  int phase = 0;  // 0 the volume pass, 1 the object extraction
  int error = 0;  // the SemanticExportError of an export that ended without its objects
  int last = 0;

  int Update(int stage, int percent)
  {
    if (stage == SemanticProgress_Failed) {
      error = percent;
      return last;
    }
    if (stage == SemanticProgress_Fusion) phase = 0;
    if (stage == SemanticProgress_ObjectExport) phase = 1;
    const float overall = phase == 0 ? percent * 0.9f : percent * 0.1f + 90.0f;
    last = static_cast<int>(overall);
    return last;
  }
};

}  // namespace demovision3d
