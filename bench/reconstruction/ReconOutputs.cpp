// The reconstruction's outputs on a dataset folder, written to files so that two builds can be compared
// byte for byte (compare_outputs.sh): the library is loaded from the path given, so one driver runs the
// library of any build whose exported interface is this one (the factory pair and the fixed order of the
// operations).
//
// Two runs, each on a fresh engine over the dataset (its own frame source, colour suffix ".png"):
//   headset  preset 0 with the dataset's poses (what the host's module does with headset poses);
//   icp      preset 1, the camera tracked by ICP against the model.
// Each run writes into <out>/<run>/:
//   poses.txt       every frame's camera pose as the engine reports it (row-major, exact hex floats);
//   raycast.bin     the live ray-cast view after the last frame (its points, 16 bytes each);
//   livemesh.bin    the live mesh of the whole scene (vertex count, vertex size, vertices, index count,
//                   indices);
//   export/room.*   the exported room, textured, as OBJ with its PNG atlases (coordinate system 0).
//
//   recon_outputs --library <libQuorStaticReconstructionLib.so> --dataset <folder> --frames N --out <folder>
//                 [--runs headset,icp]
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QuorStaticReconstructionLib.h"

namespace fs = std::filesystem;

namespace {

using Create = QuorStaticReconstructionLib* (*)();
using Release = void (*)();

struct Library {
  Create create = nullptr;
  Release release = nullptr;
};

bool WriteBytes(const fs::path& path, const std::vector<char>& bytes)
{
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

template <class T>
void Append(std::vector<char>& bytes, const T* data, size_t count)
{
  const char* p = reinterpret_cast<const char*>(data);
  bytes.insert(bytes.end(), p, p + sizeof(T) * count);
}

bool RunOnce(const Library& lib, const std::string& run, const std::string& dataset, unsigned frames,
             const fs::path& out)
{
  fs::create_directories(out / "export");
  QuorStaticReconstructionLib* r = lib.create();
  const bool headset = run == "headset";
  r->ApplyConfigPreset(headset ? 0 : 1);
  unsigned source = 1;
  std::string folder = dataset, suffix = ".png";
  bool poses = headset;
  r->SetParameter(2, &source, 3);
  r->SetParameter(3, &folder, 5);
  r->SetParameter(4, &suffix, 5);
  r->SetParameter(5, &frames, 3);
  r->SetParameter(14, &poses, 1);
  if (!r->Init()) {
    std::fprintf(stderr, "%s: Init failed\n", run.c_str());
    lib.release();
    return false;
  }
  r->SetLiveRaycastViewEnable(true);
  std::ostringstream posesText;
  unsigned fused = 0;
  while (r->RunTrackingProcess() == 0) {
    ++fused;
    Quor::Matrix4x4 pose;
    r->GetCameraPose(pose);
    for (int i = 0; i < 16; ++i) {
      char number[32];
      std::snprintf(number, sizeof(number), "%a", static_cast<double>(pose.entries[i]));
      posesText << number << (i == 15 ? '\n' : ' ');
    }
  }
  {
    std::ofstream p(out / "poses.txt");
    p << posesText.str();
  }

  // The ray-cast view is paced (33 ms after the last delivery while processing runs).
  std::vector<char> view(640u * 480u * 16u);
  unsigned numVertices = 0, numIndices = 0;
  int vertSize = 0;
  bool got = false;
  for (int attempt = 0; attempt < 100 && !got; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = r->GetLiveRaycastView(&numVertices, view.data(), &vertSize, &numIndices);
  }
  if (!got) std::fprintf(stderr, "%s: no ray-cast view\n", run.c_str());
  view.resize(static_cast<size_t>(numVertices) * static_cast<size_t>(vertSize));
  WriteBytes(out / "raycast.bin", view);

  // The live mesh of the whole scene: extracted on the call, from the volume as the last frame left it.
  std::vector<char> vertices(40000000u);
  std::vector<unsigned> indices(2500000u);
  numVertices = numIndices = 0;
  vertSize = 0;
  if (!r->GetLiveMesh(&numVertices, vertices.data(), &vertSize, nullptr, nullptr, nullptr, nullptr,
                      &numIndices, indices.data(), true))
    std::fprintf(stderr, "%s: no live mesh\n", run.c_str());
  std::vector<char> mesh;
  Append(mesh, &numVertices, 1);
  Append(mesh, &vertSize, 1);
  Append(mesh, vertices.data(), static_cast<size_t>(numVertices) * static_cast<size_t>(vertSize));
  Append(mesh, &numIndices, 1);
  Append(mesh, indices.data(), numIndices);
  WriteBytes(out / "livemesh.bin", mesh);

  r->ExportModel((out / "export" / "room").string(), Quor::COORDSYS_BASE, true, true, false, false, false, {});
  lib.release();
  std::printf("%s: %u frames, ray-cast view %zu bytes, live mesh %u vertices %u indices\n", run.c_str(),
              fused, view.size(), numVertices, numIndices);
  return fused > 0;
}

}  // namespace

int main(int argc, char** argv)
{
  std::string library, dataset, out, runs = "headset,icp";
  unsigned frames = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--library")
      library = argv[i + 1];
    else if (a == "--dataset")
      dataset = argv[i + 1];
    else if (a == "--out")
      out = argv[i + 1];
    else if (a == "--frames")
      frames = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (a == "--runs")
      runs = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (library.empty() || dataset.empty() || out.empty() || frames == 0) {
    std::fprintf(stderr,
                 "usage: recon_outputs --library <.so> --dataset <folder> --frames N --out <folder> "
                 "[--runs headset,icp]\n");
    return 2;
  }
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), dlerror());
    return 1;
  }
  Library lib;
  lib.create = reinterpret_cast<Create>(
      dlsym(handle, "_ZN27QuorStaticReconstructionLib27CreateReconstructorInstanceEv"));
  lib.release = reinterpret_cast<Release>(
      dlsym(handle, "_ZN27QuorStaticReconstructionLib28ReleaseReconstructorInstanceEv"));
  if (lib.create == nullptr || lib.release == nullptr) {
    std::fprintf(stderr, "%s has no reconstructor factory\n", library.c_str());
    return 1;
  }
  std::printf("library %s\n", library.c_str());
  bool ok = true;
  std::stringstream list(runs);
  for (std::string run; std::getline(list, run, ',');) {
    if (run != "headset" && run != "icp") {
      std::fprintf(stderr, "unknown run %s\n", run.c_str());
      return 2;
    }
    ok = RunOnce(lib, run, dataset, frames, fs::path(out) / run) && ok;
  }
  return ok ? 0 : 1;
}
