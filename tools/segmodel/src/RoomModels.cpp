/*
 * Makes labelled recordings for five seeds in a scratch folder beside the root, loads their frames
 * into memory, then fits and writes the scene and person models from those same frames. The entry
 * point holds an exclusive file lock across both the check for the mark file and the fit, so a
 * process that had to wait finds the mark and skips the work. The mark is written last, after both
 * models.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "RecordingMaker.h"
#include "SegModel.h"

namespace fs = std::filesystem;

namespace quorseg {

namespace {

bool FitInto(const fs::path& root, std::string& error)
{
  const fs::path work = root.string() + ".recordings";
  // The failure returns in the loop leave this folder behind, so leftovers are cleared first.
  fs::remove_all(work);
  std::vector<LabelledFrame> fit;
  for (int seed : {4, 5, 6, 7, 8}) {
    quorrec::RecordingOptions o;
    o.folder = (work / ("rec" + std::to_string(seed))).string();
    o.seed = static_cast<uint64_t>(seed);
    o.frameCount = 2;
    o.frameRate = 0.25;  // frames four seconds apart: different views of the room
    o.people = 2;
    o.writeRectifiedViews = o.writeRectifiedDepth = o.writeDataset = false;
    const quorrec::RecordingResult r = quorrec::MakeRecording(o);
    if (!r.ok) return error = r.message, false;
    std::vector<LabelledFrame> frames;
    if (!LoadRecording(o.folder, 1, frames, error)) return false;
    fit.insert(fit.end(), frames.begin(), frames.end());
  }
  // The frames are held in memory by now, so the fits no longer need the recordings.
  fs::remove_all(work);
  for (ModelKind kind : {ModelKind::Scene, ModelKind::Person}) {
    ModelFiles model;
    if (!Fit(kind, fit, FitOptions(), model, error)) return false;
    if (!WriteModelFolder(root.string(), kind, model, error)) return false;
  }
  std::ofstream(root / "fitted") << "room models\n";
  return true;
}

}  // namespace

bool FitRoomModels(const std::string& rootText, std::string& error)
{
  const fs::path root = fs::absolute(rootText);
  std::error_code ignored;
  fs::create_directories(root.parent_path(), ignored);
  // The lock lies beside the root because the root itself may not exist yet.
  const int lock = ::open((root.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0) return error = "cannot open the lock file beside " + root.string(), false;
  ::flock(lock, LOCK_EX);
  bool ok = fs::exists(root / "fitted");
  if (!ok) {
    // Only what an interrupted fit may have left; the rest of the root is the caller's.
    fs::remove_all(root / "model" / "sceneSemantic", ignored);
    fs::remove_all(root / "model" / "human", ignored);
    ok = FitInto(root, error);
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return ok;
}

}  // namespace quorseg
