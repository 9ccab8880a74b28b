// DemoVision2D: 2D semantic segmentation of the camera images through the exported interface. Creates the
// see-through and AI vision modules, links the AI vision module behind the camera images and lets the user
// open windows with the distorted and undistorted camera images and the segmented scene (image, coloured
// labels and their blend), print the segmentation's sizes, switch the label refinement and pull one camera
// frame with QuorKX_GetMultiData. Every message goes to standard error.
//
// With QUORKX_SAMPLE_OUTPUT naming a folder, every window's latest frame is also written there as
// "<window title>.png", so that a run without a person watching can be checked.
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuorKX_API.h"

namespace {

// Both ids stay -1 until StartUp creates the modules; the callbacks, the keys and the links all
// use them afterwards.
int g_seeThrough = -1;
int g_aiVision = -1;
// The AI vision settings block; refreshed from the module by the scene callback and key 5 (without a
// lock between them: both only read sizes out of it).
unsigned char g_settings[368];
// The value the next press of 'r' will send, not the one in force.
int g_refineToSend = AIVisionRefine_None;
bool g_distortedSizeOnce = true;
cv::Mat g_palette;
std::string g_outputDir;
// The windows: the callbacks hand their latest image of each window to one display thread, which shows
// them and lets the windows process their events. The window system of the build's OpenCV (Qt) draws on
// the thread that opened the first window only; a window shown from a second callback thread would wait
// for that thread, which stops letting events through once its callback is unregistered.
std::mutex g_windowMutex;
// Wakes DisplayLoop for a new image or for the end flag, both of which change under g_windowMutex.
std::condition_variable g_windowWake;
// Keyed by window title, so a newer image replaces one that has not been shown yet and a slow
// display drops frames instead of queueing them.
std::map<std::string, cv::Mat> g_windowImages;
bool g_windowsEnd = false;

// Reads a four-byte integer at a byte offset into the settings block; memcpy keeps this valid
// whatever the alignment of the byte array. The offset must not exceed 364, as the block has 368
// bytes.
int SettingsInt(int offset)
{
  int32_t v = 0;
  std::memcpy(&v, g_settings + offset, 4);
  return v;
}

void RefreshSettings()
{
  // The call takes the address of a pointer, so the array needs a pointer variable of its own to
  // be passed.
  void* block = g_settings;
  QuorKX_GetParameterStruct(g_aiVision, AIVisionParam_Settings, &block);
}

// 256 BGR colours: the 16 of the scene classes, then black.
cv::Mat BuildPalette()
{
  static const unsigned char colours[16][3] = {
      {0, 0, 0},       {3, 200, 4},     {140, 255, 143}, {205, 102, 11}, {255, 31, 0},    {120, 120, 180},
      {7, 51, 255},    {51, 6, 255},    {0, 173, 255},   {20, 150, 160}, {230, 230, 230}, {0, 235, 255},
      {120, 120, 120}, {255, 224, 112}, {50, 50, 80},    {255, 0, 255}};
  // cv::LUT wants a table of 256 entries for 8-bit labels, so labels 16 to 255 need rows too and
  // come out black.
  cv::Mat palette(256, 1, CV_8UC3, cv::Scalar::all(0));
  for (int k = 0; k < 16; ++k)
    palette.at<cv::Vec3b>(k, 0) = cv::Vec3b(colours[k][0], colours[k][1], colours[k][2]);
  return palette;
}

// Runs on the callback threads and, through PullTest, on the main thread. The map keeps a cv::Mat
// header that shares the pixels, so callers must pass an image that owns its data and leave it
// unchanged afterwards.
void Show(const std::string& window, const cv::Mat& image)
{
  if (!g_outputDir.empty()) {
    const std::string path = g_outputDir + "/" + window + ".png";
    // Writing under a second name and renaming keeps a half-written picture from appearing under
    // the final name. It still ends in .png because imwrite picks the format from the extension.
    const std::string partial = path + ".part.png";
    if (cv::imwrite(partial, image)) std::rename(partial.c_str(), path.c_str());
  }
  // Taken after the file is written, so slow encoding does not hold up the display thread.
  std::lock_guard<std::mutex> lock(g_windowMutex);
  g_windowImages[window] = image;
  g_windowWake.notify_one();
}

// Body of the display thread: takes the waiting images, shows them without holding the lock, lets
// the windows handle events, then sleeps until there is news or 20 ms have passed.
void DisplayLoop()
{
  std::unique_lock<std::mutex> lock(g_windowMutex);
  while (!g_windowsEnd) {
    std::map<std::string, cv::Mat> images;
    // Swapping empties the shared map in one short step, so callbacks can store new images while
    // these are being drawn.
    images.swap(g_windowImages);
    lock.unlock();
    for (const auto& [window, image] : images) cv::imshow(window, image);
    // HighGUI draws and handles window events inside waitKey; without it the images passed to
    // imshow would not appear.
    cv::waitKey(1);
    lock.lock();
    // The time limit keeps waitKey running when no frames arrive, so open windows still respond.
    // The condition also catches an image stored while the lock was released, whose notification
    // nobody was waiting for.
    g_windowWake.wait_for(lock, std::chrono::milliseconds(20),
                          [] { return g_windowsEnd || !g_windowImages.empty(); });
  }
  lock.unlock();
  // Done here so that the windows are closed by the same thread that opened them.
  cv::destroyAllWindows();
}

// Gives the address of one element of a frame, or null when the call leaves the pointer unset;
// callers test for null before reading.
void* Element(int frame, unsigned short index)
{
  void* p = nullptr;
  QuorKX_GetPointer(frame, index, &p);
  return p;
}

// An image of width x height with 3 or 4 channels over the data, copied, red and blue swapped.
cv::Mat CameraImage(const void* data, int width, int height, int channels)
{
  const int type = channels == 3 ? CV_8UC3 : CV_8UC4;
  // The inner Mat only wraps the caller's memory. The clone owns its pixels, so the result can
  // wait in g_windowImages after the callback has returned.
  cv::Mat copy = cv::Mat(height, width, type, const_cast<void*>(data)).clone();
  cv::cvtColor(copy, copy, channels == 3 ? cv::COLOR_RGB2BGR : cv::COLOR_RGBA2BGRA);
  return copy;
}

void DistortedCallback(int frame)
{
  // The sizes start at 0, so a query that fills nothing in ends at the size test below and no
  // image is built.
  int width = 0, height = 0, channels = 0;
  QuorKX_GetParameterInt(g_seeThrough, SeeThroughParam_DistortedWidth, &width);
  QuorKX_GetParameterInt(g_seeThrough, SeeThroughParam_DistortedHeight, &height);
  QuorKX_GetParameterInt(g_seeThrough, SeeThroughParam_DistortedChannels, &channels);
  if (g_distortedSizeOnce) {
    g_distortedSizeOnce = false;
    std::fprintf(stderr, "Distorted width :%d, height: %d, channel : %d\n", width, height, channels);
  }
  const void* left = Element(frame, SeeThroughElement_LeftImage);
  const void* right = Element(frame, SeeThroughElement_RightImage);
  if (!left || !right || width <= 0 || height <= 0) return;
  Show("Callback Distorted Left", CameraImage(left, width, height, channels));
  Show("Callback Distorted Right", CameraImage(right, width, height, channels));
}

void UndistortedCallback(int frame)
{
  const void* left = Element(frame, SeeThroughElement_LeftUndistorted);
  const void* right = Element(frame, SeeThroughElement_RightUndistorted);
  if (!left || !right) return;
  // The size is fixed here rather than queried: each buffer must hold 1150 x 750 x 4 = 3,450,000
  // bytes.
  Show("Callback Undistorted Left", CameraImage(left, 1150, 750, 4));
  Show("Callback Undistorted Right", CameraImage(right, 1150, 750, 4));
}

void SceneCallback(int frame)
{
  // Must come before the SettingsInt calls, which read the sizes out of the refreshed block.
  RefreshSettings();
  const void* imageData = Element(frame, AIVisionElement_Window);
  const void* labelData = Element(frame, AIVisionElement_Labels);
  const int width = SettingsInt(284), height = SettingsInt(288);
  const int labelWidth = SettingsInt(300), labelHeight = SettingsInt(304);
  // addWeighted needs both pictures to be the same size, so a frame whose label map differs from
  // its image is skipped.
  if (!imageData || !labelData || width <= 0 || height <= 0 || labelWidth != width || labelHeight != height)
    return;
  cv::Mat image = cv::Mat(height, width, CV_8UC4, const_cast<void*>(imageData)).clone();
  const cv::Mat labels = cv::Mat(labelHeight, labelWidth, CV_8UC1, const_cast<void*>(labelData)).clone();
  cv::Mat stacked, coloured;
  // A three-channel table needs a three-channel source, so the label is repeated in each channel.
  // Label 2 becomes (2, 2, 2) and is looked up as (140, 255, 143).
  cv::merge(std::vector<cv::Mat>{labels, labels, labels}, stacked);
  cv::LUT(stacked, g_palette, coloured);
  // Drops the alpha channel as well, giving the three channels that the blend with the coloured
  // labels requires.
  cv::cvtColor(image, image, cv::COLOR_RGBA2BGR);
  cv::Mat blend;
  // Weights 30 % image and 70 % label colour: an image value of 200 under a label value of 120
  // gives 60 + 84 = 144.
  cv::addWeighted(image, 0.3, coloured, 0.7, 0, blend);
  Show("Callback Scene Frame", image);
  Show("Callback Scene Label", coloured);
  Show("Callback Scene Label from pro", blend);
}

// Fetches one camera frame on request in two passes: the first call reports how large each element
// is, the second copies the elements into buffers of those sizes. Runs on the main thread.
void PullTest()
{
  int width = 0, height = 0, channels = 0;
  QuorKX_GetParameterInt(g_seeThrough, SeeThroughParam_DistortedWidth, &width);
  QuorKX_GetParameterInt(g_seeThrough, SeeThroughParam_DistortedHeight, &height);
  QuorKX_GetParameterInt(g_seeThrough, SeeThroughParam_DistortedChannels, &channels);
  std::fprintf(stderr, "frame size : %d * %d * %d\n", width, height, channels);
  DataElementRequest requests[6] = {};
  // This order fixes the meaning of each position in requests and sizes below: 0 and 1 images, 2
  // sequence, 3 time stamp, 4 and 5 poses.
  const unsigned short indices[6] = {SeeThroughElement_LeftImage,     SeeThroughElement_RightImage,
                                     SeeThroughElement_FrameSequence, SeeThroughElement_TimeStamp,
                                     SeeThroughElement_LeftPose,      SeeThroughElement_RightPose};
  for (int k = 0; k < 6; ++k) requests[k].index = indices[k];
  // Points each entry's size at the element's size.
  if (QuorKX_GetMultiDataSize(g_seeThrough, requests, 6) != 0) return;
  int sizes[6] = {};
  // An entry without a size pointer counts as 0 bytes; negative sizes are raised to 0 where the
  // buffers are made.
  for (int k = 0; k < 6; ++k) sizes[k] = requests[k].size ? *requests[k].size : 0;
  std::vector<unsigned char> left(size_t(std::max(sizes[0], 0))), right(size_t(std::max(sizes[1], 0)));
  // The sizes are in bytes. The extra float covers a remainder lost in the division: 50 bytes give
  // 12 + 1 floats, which hold 52 bytes.
  std::vector<float> poseLeft(size_t(std::max(sizes[4], 0)) / 4 + 1),
      poseRight(size_t(std::max(sizes[5], 0)) / 4 + 1);
  int sequence = 0, timeStamp = 0;
  // The request entries point straight into these buffers and variables, so the vectors must not
  // be resized before the second call returns.
  requests[0].data = left.data();
  requests[1].data = right.data();
  requests[2].data = &sequence;
  requests[3].data = &timeStamp;
  requests[4].data = poseLeft.data();
  requests[5].data = poseRight.data();
  if (QuorKX_GetMultiData(g_seeThrough, requests, 6) != 0) return;
  std::fprintf(stderr, "FrameSeq : %d, TimeStp : %d, pose %f, %f\n", sequence, timeStamp, poseLeft[12],
               poseRight[12]);
  // Tests the copied size against what CameraImage will read, with its rule that anything but 3
  // channels means 4. At 640 x 480 with 4 channels that is 1,228,800 bytes.
  if (width <= 0 || height <= 0 || left.size() < size_t(width) * height * (channels == 3 ? 3 : 4)) return;
  Show("QuorKX_GetMultiData_L", CameraImage(left.data(), width, height, channels));
  Show("QuorKX_GetMultiData_R", CameraImage(right.data(), width, height, channels));
}

const char* RefineName(int type)
{
  switch (type) {
    case AIVisionRefine_None:
      return "REFINE_NONE";
    case AIVisionRefine_SmallRegions:
      return "REFINE_SMALL_HOMOGENEOUS_REGION";
    case AIVisionRefine_LargeRegions:
      return "REFINE_LARGE_HOMOGENEOUS_REGION";
    default:
      return "";
  }
}

void HandleKey(int key)
{
  // Registering and unregistering pass the same address. Both camera callbacks share one module
  // and one callback type, so the address is what tells them apart.
  void* distorted = reinterpret_cast<void*>(&DistortedCallback);
  void* undistorted = reinterpret_cast<void*>(&UndistortedCallback);
  void* scene = reinterpret_cast<void*>(&SceneCallback);
  switch (key) {
    case '1':
      std::fprintf(stderr, "QuorKX_RegisterDistortedDataCallback %d\n",
                   QuorKX_RegisterCallback(g_seeThrough, CallbackType_FrameData, distorted));
      break;
    case '2':
      std::fprintf(stderr, "QuorKX_UnregisterDistortedDataCallback %d\n",
                   QuorKX_UnregisterCallback(g_seeThrough, CallbackType_FrameData, distorted));
      break;
    case '3':
      std::fprintf(stderr, "QuorKX_RegisterUndistortedDataCallback %d\n",
                   QuorKX_RegisterCallback(g_seeThrough, CallbackType_FrameData, undistorted));
      break;
    case '4':
      std::fprintf(stderr, "QuorKX_UnregisterUndistortedDataCallback %d\n",
                   QuorKX_UnregisterCallback(g_seeThrough, CallbackType_FrameData, undistorted));
      break;
    case '5':
      // Brings the block up to date first, since the scene callback may not be registered and
      // would then not have refreshed it.
      RefreshSettings();
      std::fprintf(stderr, "Image width :%d, height: %d, channel : %d\n", SettingsInt(284), SettingsInt(288),
                   SettingsInt(280));
      std::fprintf(stderr, "Label width :%d, height: %d, channel : %d\n", SettingsInt(300), SettingsInt(304),
                   SettingsInt(308));
      // The table is printed with the label map's width and height; its channel count alone comes
      // from a separate field.
      std::fprintf(stderr, "ProbabiliryTable width :%d, height: %d, channel : %d\n", SettingsInt(300),
                   SettingsInt(304), SettingsInt(316));
      break;
    case '6':
      std::fprintf(stderr, "QuorKX_RegisterAI_VisionDataCallback %d\n",
                   QuorKX_RegisterCallback(g_aiVision, CallbackType_FrameData, scene));
      break;
    case '7':
      std::fprintf(stderr, "QuorKX_UnregisterAI_VisionDataCallback %d\n",
                   QuorKX_UnregisterCallback(g_aiVision, CallbackType_FrameData, scene));
      break;
    case 'g':
      PullTest();
      break;
    case 'r': {
      const int sent = g_refineToSend;
      const int result = QuorKX_SetParameterInt(g_aiVision, AIVisionParam_RefineType, sent);
      std::fprintf(stderr, "[AI_VISION] refine type : %s(%s)\n", RefineName(sent),
                   result == 0 ? "OK" : "FAIL");
      // Cycles none, large regions, small regions and back to none. The step is taken even when
      // the call failed, so the next press sends the next type.
      g_refineToSend = sent == AIVisionRefine_None           ? AIVisionRefine_LargeRegions
                       : sent == AIVisionRefine_LargeRegions ? AIVisionRefine_SmallRegions
                                                             : AIVisionRefine_None;
      break;
    }
    // The newline from Enter lands here too and is ignored.
    default:
      break;
  }
}

// Initialises the library, creates both modules, sets their parameters, starts them and links
// them. Returns false at the first failed step it checks; main then skips the key loop but still
// shuts down.
bool StartUp()
{
  int result = QuorKX_Initial();
  if (result != 0) {
    std::fprintf(stderr, "QuorKX_Initial failed %d\n", result);
    return false;
  }
  QuorKX_EnableLog(true);
  QuorKX_SetLogLevel(10);
  result = QuorKX_CreateModule(ModuleType_SeeThrough, &g_seeThrough);
  std::fprintf(stderr, "QuorKX_CreateModule %d %s(%d)\n", g_seeThrough, result == 0 ? "success" : "failed",
               result);
  if (result != 0) return false;
  result = QuorKX_CreateModule(ModuleType_AIVision, &g_aiVision);
  std::fprintf(stderr, "QuorKX_CreateModule %d %s(%d)\n", g_aiVision, result == 0 ? "success" : "failed",
               result);
  if (result != 0) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  QuorKX_SetParameterBool(g_seeThrough, SeeThroughParam_InitVR, true);
  QuorKX_SetParameterInt(g_seeThrough, SeeThroughParam_ApplicationType, 1);
  // Reads the current block first, so that the fields not overwritten below go back with the
  // values the module supplied.
  RefreshSettings();
  static const char kRoot[] = "../../.";
  // Clears the whole path field, so nothing of a longer earlier path remains behind the new one
  // and the text ends in a zero.
  std::memset(g_settings, 0, 260);
  std::memcpy(g_settings, kRoot, sizeof kRoot - 1);
  // The CPU: the network predictor of this build runs there only (it refuses the GPU device type 2).
  const int32_t length = sizeof kRoot - 1, device = SegmentationDevice_CPU;
  // The length leaves out the terminating zero: the seven characters of the path give 7, not the
  // array's 8.
  std::memcpy(g_settings + 260, &length, 4);
  std::memcpy(g_settings + 336, &device, 4);
  QuorKX_SetParameterStruct(g_aiVision, AIVisionParam_Settings, g_settings);

  result = QuorKX_StartModule(g_seeThrough);
  if (result != 0) {
    // The 0 and 1 in these messages are fixed labels for the see-through and AI vision modules,
    // not the ids that creation returned.
    std::fprintf(stderr, "QuorKX_StartModule %d failed(%d)\n", 0, result);
    return false;
  }
  result = QuorKX_StartModule(g_aiVision);
  if (result != 0) {
    std::fprintf(stderr, "QuorKX_StartModule %d failed(%d)\n", 1, result);
    return false;
  }
  result = QuorKX_ModuleLink(g_seeThrough, g_aiVision, LinkMode_Link);
  if (result != 0) {
    std::fprintf(stderr, "QuorKXs_link %d to %d failed(%d)\n", 0, 1, result);
    return false;
  }
  return true;
}

}  // namespace

int main()
{
  // Filled before StartUp and before a key can register SceneCallback, which reads the palette
  // without a lock.
  g_palette = BuildPalette();
  if (const char* dir = std::getenv("QUORKX_SAMPLE_OUTPUT")) g_outputDir = dir;
  std::thread display(DisplayLoop);
  if (StartUp()) {
    int previous = 0;
    for (;;) {
      // Typing 5 and Enter delivers two characters: the prompt is printed after the 5 and not
      // repeated after the newline.
      if (previous != '\n' && previous != EOF) std::fprintf(stderr, "wait for key event : \n");
      const int key = std::getchar();
      if (key == '`' || key == EOF) break;
      HandleKey(key);
      previous = key;
    }
  }
  // Reached after a failed start as well as after the key loop. The display thread is still
  // running here and goes on serving the windows until the flag below is set.
  QuorKX_Stop();
  {
    // Setting the flag under the mutex means it cannot change between the display thread's test of
    // it and its going to sleep.
    std::lock_guard<std::mutex> lock(g_windowMutex);
    g_windowsEnd = true;
    g_windowWake.notify_one();
  }
  // A std::thread that is still joinable when destroyed ends the program through std::terminate,
  // and the loop still uses the globals until it returns.
  display.join();
  std::fprintf(stderr, "Exit. Please press any key to close it.\n");
  std::getchar();
  return 0;
}
