// relumina-cli light: one lightmap per heightmap, several pictures at once on a pool of workers
// (the library itself stays single-threaded: one picture per worker).
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "Commands.h"
#include "KQBitmap.h"
#include "KQImageFileIO.h"
#include "KQImageLimits.h"
#include "KQImageProbe.h"
#include "KQParallel.h"
#include "KQStopWatch.h"
#include "LightMap.h"
#include "LightMapNoData.h"
#include "LoadReport.h"
#include "MemoryBudget.h"
#include "Options.h"
#include "ProgressLine.h"
#include "SameFile.h"
#include "TiledLight.h"
#include "SunHorizon.h"
#include "platform/Math.h"
#include "platform/SafeFile.h"
#include "platform/SystemError.h"
#include "platform/Timing.h"

namespace fs = std::filesystem;

std::string LightMapPathFor(const std::string& input, const std::string& folder, const std::string& extension,
                            const std::string& suffix) {
  const fs::path in(input);
  const std::string name = in.stem().string() + suffix + "." + extension;
  return folder.empty() ? (in.parent_path() / name).string() : (fs::path(folder) / name).string();
}

namespace {

struct Job {
  std::string input;
  std::string output;
};

// After a preparation (the sun model's horizons), its share fills the first half of the line and the
// rows the second.
class RowProgress : public TLightMapProgress {
public:
  RowProgress(ProgressLine& line, size_t index, int32_t rows) : FLine(line), FIndex(index), FRows(rows) {}
  void SetPosition(int32_t row) override {
    if ((row & 15) == 0) FLine.Set(FIndex, FPrepared ? 0.5 + 0.5 * double(row) / double(FRows) : double(row) / double(FRows));
  }
  void SetPreparation(double share) override {
    FPrepared = true;
    FLine.Set(FIndex, 0.5 * share);
  }

private:
  ProgressLine& FLine;
  size_t FIndex;
  int32_t FRows;
  bool FPrepared = false;
};

std::vector<Job> PlanJobs(const LightOptions& o) {
  std::vector<Job> jobs;
  for (const std::string& in : o.inputs)
    jobs.push_back({in, !o.output.empty() ? o.output
                                          : LightMapPathFor(in, o.outputDir, o.picture.Extension,
                                                            o.sky ? "_sky" : o.normals ? "_normals" : "_lightmap")});
  // Two inputs that would write the same file are refused before any work: the file each save
  // replaces (through links, also dangling ones, as the save follows them). A link the save cannot
  // follow is left to the save to report.
  const auto keyOf = [](const std::string& output) {
    std::string target;
    try {
      target = ResolveSaveTarget(output);
    } catch (const std::exception&) {
      return output;
    }
    std::error_code ec;
    const std::string key = fs::weakly_canonical(fs::absolute(target), ec).string();
    return ec ? output : key;
  };
  std::map<std::string, const Job*> seen;
  for (const Job& j : jobs) {
    const auto [it, fresh] = seen.emplace(keyOf(j.output), &j);
    if (!fresh)
      throw UsageError("'" + it->second->input + "' et '" + j.input + "' écriraient tous deux '" + j.output + "'");
  }
  // Nor may a lightmap replace a heightmap of the batch (also through links) unless forced.
  if (!o.force) {
    std::map<TFileIdentity, const std::string*> inputs;
    for (const std::string& in : o.inputs)
      if (const std::optional<TFileIdentity> id = FileIdentityOf(in)) inputs.emplace(*id, &in);
    for (const Job& j : jobs)
      if (const std::optional<TFileIdentity> id = FileIdentityOf(j.output))
        if (const auto it = inputs.find(*id); it != inputs.end())
          throw UsageError("'" + j.output + "' est l'entrée '" + *it->second + "' : pas remplacée sans --force");
  }
  return jobs;
}

// What loading, lighting and saving a picture takes at most, from its header: what its reader
// holds at its peak (the picture, 4 bytes a pixel, lit in place and written from its own rows;
// 16-bit heights, frames, the decoder's buffers, the read window), the blur's ring of rows and,
// for a picture large enough to share its rows among threads, the row blocks of the decoder (8 MiB)
// and of the writer: 3 MiB and its 1 MiB window for BMP and Netpbm, for PNG up to 24 deflated bands
// of about 1 MiB in flight and 8 threads' filtered rows. A header that cannot be read reserves
// nothing: the load then fails with its own message.
constexpr uint64_t kRowBlockBytes = uint64_t(40) << 20;
// The horizons (SunHorizon.h): the heights by rows and by columns (2 bytes each), the sky's two
// sums (4 bytes each) and its V (8 bytes; `sky` keeps a sum in the picture instead and no V) and,
// kept beside them for a sun with a size, its rises (8 bytes).
constexpr uint64_t kHorizonBytesPerPixel = 4 + 16 + 8;
uint64_t PictureMemoryNeed(const std::string& input, int32_t blur, bool horizons) {
  try {
    const TKQImageHeader h = ProbeImageFile(input);
    const uint64_t pixels = uint64_t(h.Width) * uint64_t(h.Height);
    // Each band of the blur (up to 8 on threads, each of at least 16 rings' rows) holds a ring of
    // 2r + 2 rows of 4 bytes a pixel, the 2r + 1 rows it shares with its neighbours and a float
    // per byte of a row for the sums.
    const uint64_t ring = 2 * uint64_t(std::max(blur, 0)) + 2;
    const uint64_t bands =
        pixels >= KQParallelMinPixels() ? std::clamp<uint64_t>(uint64_t(h.Height) / (16 * ring), 1, 8) : 1;
    // Saturating: a header's sizes may be the largest its fields allow.
    const uint64_t blurBytes = blur > 0 ? KQMulSat(KQMulSat(bands * (2 * ring + 4), uint64_t(h.Width)), 4) : 0;
    return KQAddSat(KQAddSat(KQAddSat(h.MemoryNeed, horizons ? KQMulSat(pixels, kHorizonBytesPerPixel) : 0), blurBytes),
                    pixels >= KQParallelMinPixels() ? kRowBlockBytes : 0);
  } catch (const std::exception&) {
    return 0;
  }
}

// The picture becomes the grey of its sky visibility V, and its 16-bit heights V × 65535 when asked.
// A raster's nodata pixels stay no data (they are the lowest ground, so they hide no sky).
void WriteSkyVisibility(TKQCustomBitmap& picture, const TSunLightParams& p, bool sixteen, ProgressLine& progress,
                        size_t index) {
  const TLightMapNoData noData(picture, false);
  const THeightField field(picture); // the heights, before the rows become grey
  if (sixteen) picture.AllocateHeights16();
  else picture.DropHeights16();
  const int32_t w = picture.Width();
  // The colours are spent once the heights are read: rows laid out top down, they hold the first sums
  // (4 bytes a pixel, as a colour), and each row of grey is written over its own sums.
  bool topDown = sizeof(TKQColor) == sizeof(float);
  for (int32_t y = 0; y < picture.Height() && topDown; ++y)
    topDown = picture.GetScanLine(y) == picture.Pixels() + size_t(y) * size_t(w);
  float* rowSums = topDown ? reinterpret_cast<float*>(picture.Pixels()) : nullptr;
  ComputeSkyVisibilityRows(field, double(p.HMax), p.SkyDirections, p.Wrap, [&](int32_t y, const double* share) {
    TKQColor* row = picture.GetScanLine(y);
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t g = uint8_t(RoundHalfEvenNonNegative(share[x] * 255.0));
      row[x] = TKQColor::Create(g, g, g, 255);
    }
    if (sixteen) {
      uint16_t* h = picture.HeightScanLine(y);
      for (int32_t x = 0; x < w; ++x) h[x] = uint16_t(RoundHalfEvenNonNegative(share[x] * 65535.0));
    }
  }, [&](int64_t done, int64_t total) { progress.Set(index, double(done) / double(total)); }, rowSums);
  if (noData.Any()) noData.Apply(picture);
}

// What became of a picture once its file is in place (or its save failed): the stopwatch's text
// and the save's outcome.
using TFinished = std::function<void(const std::string& time, std::exception_ptr failure)>;

// Loads, lights, optionally blurs and saves one picture; `finished` is told once its file is in
// place, by the commit handoff's thread when there is one (the worker goes on meanwhile). The
// load's problems go to `warn` as soon as they are known. The heightmap is lit in place (its
// heights are read before each row is overwritten) and saved from its own rows by the writer its
// extension names: one picture in memory, never copied.
void LightOne(const Job& job, const LightOptions& o, ProgressLine& progress, size_t index,
              const std::function<void(const std::string&)>& warn, TWorkerMemory& memory,
              TCommitHandoff* handoff, const TFinished& finished) {
  TKQBitmap picture;
  const std::vector<std::string> problems = LoadPictureWithProblems(picture, job.input);
  if (!problems.empty()) warn(FormatLoadWarnings(job.input, problems));
  if (o.strict && !problems.empty()) RaiseStrictLoadFailure(problems);
  // Only the pixels are needed: no index plane, no frames beyond the one drawn.
  picture.SetUsePalette(false);
  picture.Layers().Clear();
  RowProgress rows(progress, index, picture.Height());
  const LightMapSettings settings = TerrainSettings(
      picture, o.settings, o.terrain,
      [&](const std::string& text) {
        if (o.verbose) warn(job.input + " : " + text + "\n");
      },
      [&](const std::string& text) { warn(FormatLoadWarnings(job.input, {text})); });
  TKQStopWatch watch;
  watch.Start(false);
  if (o.sky) WriteSkyVisibility(picture, settings.Sun, o.picture.Options.Heights16, progress, index);
  else if (o.normals) {
    TNormalMapParams normals = o.normalMap;
    normals.HMax = settings.Sun.HMax; // the relief of heights in true units, else --relief-height
    GenerateNormalMap(picture, picture, normals, &rows);
  }
  else GenerateLightMap(picture, picture, settings, &rows);
  watch.Stop();
  // The heights are spent: what is written is the lightmap's colours (or the sky's own 16-bit grey).
  if (!o.sky) picture.DropHeights16();
  if (o.blur > 0) picture.BlurFilter().BoxBlur(o.blur);
  // A lightmap is opaque (shadow and light both are): 24 bits per pixel, whatever the heightmap was;
  // 32 when a source with nodata left pixels without data (transparent).
  const TKQGeoReference* geo = picture.GeoReference();
  picture.ImageDescription().Init(picture.Width(), picture.Height(), geo && geo->HasNoData ? 32 : 24);
  picture.DataFormatDesc().SetFormatCode(0);
  const std::string time = watch.GetValueAsMilliseconds();
  if (!handoff) {
    WritePicture(picture, job.output, o.picture);
    finished(time, nullptr);
  } else {
    const TCommitHandoff::TScope scope =
        handoff->HandNextCommit([finished, time](std::exception_ptr failure) { finished(time, failure); });
    WritePicture(picture, job.output, o.picture);
  }
  // The picture's buffers, freed as it goes, may serve the worker's next picture.
  memory.KeepFreedBlocks();
}

} // namespace

int RunLight(const LightOptions& o) {
  if (o.tile > 0) return RunTiledLight(o);
  const std::vector<Job> jobs = PlanJobs(o);
  if (!o.outputDir.empty()) {
    std::error_code ec;
    fs::create_directories(o.outputDir, ec);
    if (ec) throw Exception("impossible de créer le dossier '" + o.outputDir + "' : " + SystemErrorText(ec.value()));
  }
  // The format registry is set up once, before any worker starts. The stopwatch needs no
  // calibration: it runs on the performance counter.
  GetImageFileFormats();
  // One raster of heights into a GeoTIFF: band by band.
  if (jobs.size() == 1)
    if (const std::optional<int> streamed = RunStreamedLight(o, jobs[0].input, jobs[0].output)) return *streamed;

  ProgressLine progress(jobs.size(), !o.quiet);
  std::mutex outputMutex;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto warn = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(outputMutex);
    progress.Clear();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  };
  // Each worker syncs its own file; the folders are synced once each when all are written, so
  // that no worker waits for another's folder sync.
  SetSaveSync(o.noSync ? TSaveSync::None : TSaveSync::DeferFolders);
  // Buffers of 1 MiB and more (pictures, read windows, row blocks) are mapped for themselves and
  // given back to the system when freed, unless their worker keeps them for its next picture
  // (TWorkerMemory, within the budget). Otherwise glibc raises its threshold up to 32 MiB after
  // the first free and keeps such buffers in each worker's heap, memory the budget cannot see
  // (measured: 254 MB resident for 203 MB reserved, 171 MB with this).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  TMemoryBudget budget(o.memoryBudget ? o.memoryBudget : DefaultMemoryBudget());
  const auto fail = [&](size_t i, const char* what) {
    failed = true;
    progress.Set(i, 1.0);
    std::lock_guard<std::mutex> lock(outputMutex);
    progress.Clear();
    std::fprintf(stderr, "relumina-cli: %s: %s\n", jobs[i].input.c_str(), what);
  };
  const auto written = [&](size_t i, const std::string& time) {
    progress.Set(i, 1.0);
    if (o.quiet) return;
    std::lock_guard<std::mutex> lock(outputMutex);
    progress.Clear();
    // A lightmap on the standard output leaves it to the picture alone.
    std::fprintf(o.picture.ToStandardOutput ? stderr : stdout, "%s  Temps : %s\n", jobs[i].output.c_str(), time.c_str());
    std::fflush(o.picture.ToStandardOutput ? stderr : stdout);
  };
  // By default one worker per processor the command may use (--threads, else the processors this
  // process may use: taskset, cgroups, a batch system's allocation), not per processor of the machine.
  const unsigned available = o.threads ? o.threads : KQAvailableProcessors();
  const size_t workers = std::min<size_t>(o.jobs ? o.jobs : available, jobs.size());
  // The syncs and renames of a batch's files run on threads of their own, which spend their time
  // waiting for the disk: a worker goes on with its next picture, and each file is reported
  // written once it is in place.
  std::optional<TCommitHandoff> handoff;
  if (!o.noSync && !o.picture.ToStandardOutput && jobs.size() > 1) handoff.emplace(unsigned(workers));
  const auto worker = [&] {
    TWorkerMemory memory(budget);
    for (size_t i = next++; i < jobs.size(); i = next++) {
      memory.Begin(PictureMemoryNeed(jobs[i].input, o.blur,
                                     o.sky || (o.settings.Model == TLightModel::Sun && SunUsesHorizons(o.settings.Sun))));
      try {
        LightOne(jobs[i], o, progress, i, warn, memory, handoff ? &*handoff : nullptr,
                 [&, i](const std::string& time, std::exception_ptr failure) {
                   if (!failure) return written(i, time);
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     fail(i, FailureText(e).c_str());
                   }
                 });
      } catch (const std::exception& e) {
        fail(i, FailureText(e).c_str());
      }
      // Blocks below the mapping threshold (a GIF's frames, small pictures) freed by this picture
      // go back to the system too, not into this worker's heap where the budget cannot see them.
      // (AddressSanitizer's allocator has no such heaps, and glibc's trim would walk ones never set up.)
#if !defined(__SANITIZE_ADDRESS__)
      malloc_trim(0);
#endif
      memory.End();
    }
  };
  // Processors no worker uses help the large pictures' row loops (decoding, lighting, encoding).
  KQUseThreads(available, unsigned(workers));
  if (o.verbose)
    std::fprintf(stderr, "relumina-cli: %zu image%s sur %zu travailleur%s\n", jobs.size(), jobs.size() == 1 ? "" : "s",
                 workers, workers == 1 ? "" : "s");
  std::vector<std::thread> pool;
  for (size_t w = 1; w < workers; ++w) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  if (handoff) handoff->Wait();
  SyncPendingFolders();
  progress.Clear();
  if (o.verbose)
    std::fprintf(stderr, "relumina-cli: Budget de mémoire : %llu octets, au plus %llu réservés à la fois\n", (unsigned long long)budget.Limit(),
                (unsigned long long)budget.Peak());
  return failed ? 1 : 0;
}
