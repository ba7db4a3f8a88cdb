/*
 * Gives the image library its raster reading and writing through GDAL, which is loaded on first
 * use and reached through a table of function pointers. A raster is opened and described, its
 * blocks are checked against the size of its files, and then windows of it are read. Heights are
 * scaled by the range of the whole of band 1, so that range has to be known before a window can be
 * turned into 16-bit heights. The registry's reading class fills a picture from such a raster. The
 * GeoTIFF writer builds its file under a temporary or in-memory name, and the target gets the
 * result at Commit. VRT mosaics are also built beside their target and renamed.
 */
#include "KQImageFileGDAL.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gdal_utils.h>
#include <ogr_srs_api.h>
#include <dlfcn.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
// The sanitizer test is nested inside the test for __has_feature, not joined to it with &&,
// because a preprocessor that lacks __has_feature could not parse the call even when the first
// half is false.
#define RELUMINA_LSAN 1
#endif
#endif
#if !defined(RELUMINA_LSAN) && defined(__SANITIZE_ADDRESS__)
// GCC announces its address sanitizer by this macro. Where neither branch defines RELUMINA_LSAN,
// the plain #if tests below read the undefined name as 0.
#define RELUMINA_LSAN 1
#endif
#if RELUMINA_LSAN
#include <sanitizer/lsan_interface.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "KQParallel.h"
#include "kqimagestrconsts.h"
#include "platform/SystemError.h"
#include "platform/Format.h"
#include "platform/Math.h"
#include "platform/SafeFile.h"

namespace {

// ---------------------------------------------------------------- GDAL, loaded on first use

// GDAL is opened with dlopen the first time a raster is read or written: linked in, its hundred
// libraries would cost every run of the program some 30 MB and 50 ms before main.
#define KQ_GDAL_FUNCTIONS(X) \
  X(CPLGetErrorHandlerUserData) \
  X(CPLPopErrorHandler) \
  X(CPLPushErrorHandlerEx) \
  X(CPLSetConfigOption) \
  X(CSLDestroy) \
  X(CSLSetNameValue) \
  X(GDALAllRegister) \
  X(GDALClose) \
  X(GDALCreate) \
  X(GDALDataTypeIsComplex) \
  X(GDALDatasetRasterIOEx) \
  X(GDALDeregisterDriver) \
  X(GDALFlushCache) \
  X(GDALGetColorEntry) \
  X(GDALGetColorEntryCount) \
  X(GDALGetColorInterpretationName) \
  X(GDALGetDataTypeName) \
  X(GDALGetDataTypeSizeBits) \
  X(GDALGetDatasetDriver) \
  X(GDALGetDriver) \
  X(GDALGetDriverCount) \
  X(GDALGetDriverByName) \
  X(GDALGetDriverLongName) \
  X(GDALGetDriverShortName) \
  X(GDALGetFileList) \
  X(GDALGetGeoTransform) \
  X(GDALGetPaletteInterpretation) \
  X(GDALGetProjectionRef) \
  X(GDALGetRasterBand) \
  X(GDALGetRasterColorInterpretation) \
  X(GDALGetRasterColorTable) \
  X(GDALGetRasterCount) \
  X(GDALGetRasterDataType) \
  X(GDALGetRasterNoDataValue) \
  X(GDALGetRasterUnitType) \
  X(GDALGetRasterXSize) \
  X(GDALGetBlockSize) \
  X(GDALGetMetadataItem) \
  X(GDALGetRasterYSize) \
  X(GDALOpenEx) \
  X(GDALRasterIOEx) \
  X(GDALSetCacheMax64) \
  X(GDALSetGeoTransform) \
  X(GDALSetProjection) \
  X(GDALSetRasterNoDataValue) \
  X(OCTDestroyCoordinateTransformation) \
  X(OCTNewCoordinateTransformation) \
  X(OCTTransform) \
  X(OSRDestroySpatialReference) \
  X(OSRImportFromEPSG) \
  X(OSRImportFromWkt) \
  X(OSRIsGeographic) \
  X(OSRNewSpatialReference) \
  X(OSRSetAxisMappingStrategy) \
  X(OSRSetFromUserInput) \
  X(VSIAllocFilesystemPluginCallbacksStruct) \
  X(VSIFCloseL) \
  X(VSIGetFileSystemsPrefixes) \
  X(VSIInstallPluginHandler) \
  X(VSIFileFromMemBuffer) \
  X(VSIGetMemFileBuffer) \
  X(VSIMalloc) \
  X(VSIStatL) \
  X(VSIUnlink) \
  X(VSIFOpenL) \
  X(VSIFReadL) \
  X(GDALBuildVRTOptionsNew) \
  X(GDALBuildVRTOptionsFree) \
  X(GDALBuildVRT)

// Holds one pointer for each name in the list, its type taken from GDAL's own header by decltype,
// so a call through the table is checked like a direct call. The :: in front of the name is needed
// because the member has the same name as the function. A function added to the list is both
// declared here and looked up in LoadGDAL.
struct TGDALApi {
#define KQ_GDAL_POINTER(name) decltype(&::name) name = nullptr;
  KQ_GDAL_FUNCTIONS(KQ_GDAL_POINTER)
#undef KQ_GDAL_POINTER
  std::string Failure; // why GDAL could not be loaded; empty when it was
};

// The drivers of the extensions the registry gives to GDAL, the only ones registered: a file's
// sources (a VRT's) are read by these drivers too, never by one that fetches a URL.
const char* const kDrivers[] = {"GTiff", "COG",  "AAIGrid", "GRASSASCIIGrid", "SRTMHGT", "USGSDEM",
                                "EHdr",  "HFA",  "VRT",     "netCDF",         "ISG",     nullptr};

// Compares whole names, case included, and answers false for null. The list ends with nullptr
// because the same array is also passed to GDALOpenEx as its set of allowed drivers.
bool IsOurDriver(const char* name) {
  for (const char* const* d = kDrivers; *d; ++d)
    if (name && std::strcmp(name, *d) == 0) return true;
  return false;
}

// The leak checker of a sanitized build ignores what is allocated while one of these lives.
struct TLeakCheckPause {
#if RELUMINA_LSAN
  // Disable and enable calls are counted, so these scopes may be nested.
  TLeakCheckPause() { __lsan_disable(); }
  ~TLeakCheckPause() { __lsan_enable(); }
#else
  // The empty bodies have a use: a user-written constructor allows a const object without an
  // initialiser, and a user-written destructor keeps compilers from reporting the object as an
  // unused variable.
  TLeakCheckPause() {}
  ~TLeakCheckPause() {}
#endif
};

// A file names local files only. GDAL's file systems that reach the network (/vsicurl/, the
// cloud stores and their streaming forms) are replaced by one that opens and finds nothing, so a
// VRT naming "/vsicurl/http://…" is refused without a connection being made.
void RefuseNetworkFileSystems(const TGDALApi& a) {
  // A list of what stays, not of what goes: a prefix that is missing here is replaced, including
  // one that another GDAL release adds. "/vsimem/" has to remain, since streams are read from it
  // and in-memory GeoTIFF files are built in it.
  static const char* const kLocal[] = {"/vsicrypt/", "/vsigzip/",  "/vsimem/",           "/vsisparse/",
                                       "/vsistdin/", "/vsistdin?", "/vsistdout/",        "/vsistdout_redirect/",
                                       "/vsisubfile/", "/vsitar/", "/vsizip/",           nullptr};
  VSIFilesystemPluginCallbacksStruct* none = a.VSIAllocFilesystemPluginCallbacksStruct();
  // Open and stat are both answered, because GDAL may ask whether a name exists before it tries to
  // open it. One callback structure serves each replaced prefix.
  none->open = [](void*, const char*, const char*) -> void* { return nullptr; };
  none->stat = [](void*, const char*, VSIStatBufL*, int) { return -1; };
  char** prefixes = a.VSIGetFileSystemsPrefixes();
  for (char** prefix = prefixes; prefix && *prefix; ++prefix) {
    bool local = false;
    for (const char* const* l = kLocal; *l && !local; ++l) local = std::strcmp(*prefix, *l) == 0;
    if (!local) a.VSIInstallPluginHandler(*prefix, none);
  }
  // GDAL keeps pointers to the prefixes and the callbacks: both live as long as the process.
}

// The local static is initialised once, and threads that arrive during the first call wait for it
// to finish. A failed load is remembered as well: Failure stays set and no second attempt is made.
// After that the table is const and can be read from several threads without a lock.
const TGDALApi& LoadGDAL() {
  static const TGDALApi api = [] {
    TGDALApi a;
    // RTLD_NOW resolves the library's symbols at once, so a missing dependency shows up here with
    // dlerror's text and not in the middle of a later call. RTLD_LOCAL keeps GDAL's symbols, and
    // those of its dependencies, out of the program's global lookup; they are found through the
    // handle.
    void* library = ::dlopen(RELUMINA_GDAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      a.Failure = Format("GDAL (%s) ne peut pas être chargé : %s", RELUMINA_GDAL_LIBRARY, why ? why : "?");
      return a;
    }
#define KQ_GDAL_RESOLVE(name)                                                                        \
  if (a.Failure.empty()) {                                                                           \
    a.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));                           \
    if (!a.name) a.Failure = Format("GDAL (%s) n'a pas la fonction %s", RELUMINA_GDAL_LIBRARY, #name); \
  }
    // Once a function is missing, the remaining lookups are skipped, so the message names the
    // first one absent from the library.
    KQ_GDAL_FUNCTIONS(KQ_GDAL_RESOLVE)
#undef KQ_GDAL_RESOLVE
    // The library stays loaded for the rest of the process.
    if (!a.Failure.empty()) return a;
    // What GDAL sets up here lives as long as the process (the leak checker is told so).
    const TLeakCheckPause pause;
    a.GDALAllRegister();
    // The other drivers leave the registry; they stay in memory with the library.
    for (int i = a.GDALGetDriverCount() - 1; i >= 0; --i) {
      // The loop counts down because removing a driver moves the later ones up by one place. With
      // A, B and C, removing B at index 1 puts C there, and a loop counting up would go on to
      // index 2 and miss it.
      GDALDriverH driver = a.GDALGetDriver(i);
      if (!IsOurDriver(a.GDALGetDriverShortName(driver))) a.GDALDeregisterDriver(driver);
    }
    // This still belongs to the one-time initialisation, so no caller receives the table before
    // the replaced file systems are in place.
    RefuseNetworkFileSystems(a);
    a.GDALSetCacheMax64(kGDALCacheBytes);
    // No .aux.xml files written beside the files we read or write.
    a.CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
    return a;
  }();
  return api;
}

// The entry points; raises EKQGDALError when GDAL is not there.
const TGDALApi& Api() {
  const TGDALApi& api = LoadGDAL();
  // The text is kept in the static table, so each later call throws the same failure again without
  // another attempt to load.
  if (!api.Failure.empty()) throw EKQGDALError(api.Failure);
  return api;
}

// ---------------------------------------------------------------- GDAL's errors

// GDAL reports through a handler of the calling thread; one scope collects what it says.
struct TGDALMessages {
  // Borrowed from whoever opened the scope, and null when warnings are to be dropped.
  std::vector<std::string>* Warnings = nullptr;
  std::string Failure;
};

// GDAL calls this on the thread that pushed it, and the target structure comes back as the
// handler's user data. A warning repeated for many blocks is listed once. Of several failures the
// first is kept. Debug messages match neither branch and are dropped.
void CPL_STDCALL CollectGDALMessage(CPLErr level, CPLErrorNum, const char* text) {
  auto* m = static_cast<TGDALMessages*>(Api().CPLGetErrorHandlerUserData());
  if (!m || !text) return;
  if (level == CE_Warning) {
    if (m->Warnings && std::find(m->Warnings->begin(), m->Warnings->end(), text) == m->Warnings->end())
      m->Warnings->push_back(text);
  } else if (level == CE_Failure || level == CE_Fatal) {
    if (m->Failure.empty()) m->Failure = text;
  }
}

// Pushes a handler on construction and pops it on destruction. GDAL keeps these handlers as a
// stack for each thread, so scopes must end in reverse order and on the thread that opened them.
// GDAL holds the address of FMessages meanwhile, which is why the object can't be copied. An inner
// scope hides the outer one: what it collects does not reach the outer scope.
class TGDALErrorScope {
public:
  explicit TGDALErrorScope(std::vector<std::string>* warnings = nullptr) {
    FMessages.Warnings = warnings;
    Api().CPLPushErrorHandlerEx(CollectGDALMessage, &FMessages);
  }
  ~TGDALErrorScope() { Api().CPLPopErrorHandler(); }
  TGDALErrorScope(const TGDALErrorScope&) = delete;
  TGDALErrorScope& operator=(const TGDALErrorScope&) = delete;

  // GDAL's first failure, or `fallback` when it gave none.
  std::string Failure(const std::string& fallback) const {
    return FMessages.Failure.empty() ? fallback : FMessages.Failure;
  }
  bool Failed() const { return !FMessages.Failure.empty(); }

private:
  TGDALMessages FMessages;
};

GDALDatasetH Dataset(void* d) { return static_cast<GDALDatasetH>(d); }

// Unique in-memory names for streams handed to GDAL.
std::string NewMemoryFileName(const char* suffix) {
  // The counter is shared by every suffix and is atomic, so loads and saves running at the same
  // time get different names: the first is "/vsimem/relumina-0.tif" or "/vsimem/relumina-0.bin",
  // the next one has 1.
  static std::atomic<uint64_t> counter{0};
  return Format("/vsimem/relumina-%llu%s", (unsigned long long)counter.fetch_add(1), suffix);
}

// Multiplies, but gives UINT64_MAX when the product does not fit, so that a huge declared size
// stays huge and does not wrap to a small one. The division comes before the product: for 2^40 and
// 2^30, UINT64_MAX / 2^40 is 2^24 - 1, less than 2^30, so the result is the maximum. A zero first
// factor skips the division.
uint64_t MulSat(uint64_t a, uint64_t b) { return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b; }

// Chunks of at most about 1 MiB of doubles for the passes over band 1.
constexpr int64_t kChunkSamples = int64_t(1) << 17;

// The sums are made in 64 bits: x = 2147483647 with w = 1 would overflow an int32_t and could pass
// the test. An empty window is refused too, so code after this check may divide by w. It throws
// std::out_of_range, which the handlers for EKQGDALError let through.
void CheckWindow(int64_t width, int64_t height, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (x < 0 || y < 0 || w < 1 || h < 1 || int64_t(x) + w > width || int64_t(y) + h > height)
    throw std::out_of_range(Format("Fenêtre %d,%d %dx%d hors de l'image de %lldx%lld", x, y, w, h,
                                   (long long)width, (long long)height));
}

} // namespace

// Loads GDAL if that has not happened yet, and throws EKQGDALError when it can't be loaded.
// Further calls cost little more than a test.
void KQInitGDAL() { Api(); }

// Loading sets the cache to kGDALCacheBytes, so it must come first: done the other way round, the
// first use of GDAL would overwrite the size asked for here.
void KQSetGDALCacheBytes(int64_t bytes) {
  KQInitGDAL();
  Api().GDALSetCacheMax64(bytes);
}

// ================================================================ reading

namespace {

// What a raster is made of: the bytes of every file it reaches (itself, its sidecars, a VRT's
// sources and theirs, a few levels down: each file once) and its largest block, its own or a
// source's.
struct TRasterFiles {
  // The files met so far, told apart by device and inode (a VRT may spell one file many ways:
  // d/f.tif, d/./f.tif, d//f.tif), by name where they cannot be looked at.
  std::set<std::pair<uint64_t, uint64_t>> Files;
  std::set<std::string> UnstatedNames;
  // The sum of the sizes of the files in the two sets; a file whose size can't be read adds
  // nothing.
  uint64_t Bytes = 0;
  uint64_t LargestBlock = 0; // bytes; the maximum for a block of no pixels
  std::string Block;         // that block, said: "Source NAME : Blocs de W×H pixels…"
};

// Adds the files and blocks of one open dataset to raster, then does the same for the sources of a
// VRT by calling itself. The raster itself is at depth 0. A dataset at depth 4 still has its own
// files and blocks counted, but its sources are not opened, which ends the recursion for VRTs that
// name one another.
void SurveyRaster(GDALDatasetH ds, const std::string& source, int depth, TRasterFiles& raster) {
  std::vector<std::string> names;
  // GDAL hands over a list that the caller has to free, so the names are copied first. The list
  // may be null; names is then empty and no bytes are counted.
  if (char** files = Api().GDALGetFileList(ds)) {
    for (char** f = files; *f; ++f) names.emplace_back(*f);
    Api().CSLDestroy(files);
  }
  // Each file counts once, and a VRT's source met before is not surveyed again (VRTs sharing their
  // sources would otherwise be opened once per path to them).
  std::vector<bool> firstMet(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    VSIStatBufL st;
    const bool stated = Api().VSIStatL(names[i].c_str(), &st) == 0;
    // The second member of what emplace and insert return is true when the entry is new, so one
    // step both records the file and says whether it was met before.
    firstMet[i] = stated ? raster.Files.emplace(uint64_t(st.st_dev), uint64_t(st.st_ino)).second
                         : raster.UnstatedNames.insert(names[i]).second;
    if (firstMet[i] && stated && st.st_size > 0) raster.Bytes += uint64_t(st.st_size);
  }
  const char* interleave = Api().GDALGetMetadataItem(ds, "INTERLEAVE", "IMAGE_STRUCTURE");
  const bool byPixel = interleave && std::strcmp(interleave, "PIXEL") == 0;
  const int bandCount = Api().GDALGetRasterCount(ds);
  // With samples interleaved by pixel, one block carries those of every band; otherwise a block
  // belongs to a single band.
  const uint64_t bands = byPixel ? uint64_t(std::max(bandCount, 1)) : 1;
  // Every band: some formats (HFA, VRT) give each its own blocks and type.
  for (int b = 1; b <= bandCount; ++b) {
    GDALRasterBandH band = Api().GDALGetRasterBand(ds, b);
    if (!band) continue;
    int bx = 0, by = 0;
    Api().GDALGetBlockSize(band, &bx, &by);
    const int bits = Api().GDALGetDataTypeSizeBits(Api().GDALGetRasterDataType(band));
    // Bits are rounded up to whole bytes, with one byte as the least: 1 bit gives (8 + 7) / 8 = 1,
    // 16 bits give 23 / 8 = 2. A 256x256 block of three 8-bit bands interleaved by pixel thus
    // counts 256 * 256 * 3 * 1 = 196608 bytes. A block without pixels gets the maximum, so that
    // CheckBlocks refuses it.
    const uint64_t blockBytes =
        bx < 1 || by < 1 ? std::numeric_limits<uint64_t>::max()
                         : MulSat(MulSat(MulSat(uint64_t(bx), uint64_t(by)), bands), uint64_t((std::max(bits, 8) + 7) / 8));
    // The comparison is strict, so among equal blocks the first one found is named. The raster's
    // own blocks come with an empty source and get no "Source" prefix.
    if (blockBytes > raster.LargestBlock || raster.Block.empty()) {
      raster.LargestBlock = blockBytes;
      raster.Block = Format("%sBlocs de %dx%d pixels sur %llu bande(s) : %llu octets",
                            source.empty() ? std::string() : Format("Source %s : ", source), bx, by,
                            (unsigned long long)bands, (unsigned long long)blockBytes);
    }
  }
  GDALDriverH driver = Api().GDALGetDatasetDriver(ds);
  // For other drivers the further names in the list are sidecars: their bytes have been added
  // above and there is nothing to open.
  if (!driver || std::strcmp(Api().GDALGetDriverShortName(driver), "VRT") != 0 || depth >= 4) return;
  for (size_t i = 1; i < names.size(); ++i) { // the first is the VRT itself
    if (!firstMet[i]) continue;
    GDALDatasetH sourceSet;
    {
      // A source that does not open is the read's to report.
      TGDALErrorScope quiet;
      sourceSet = Api().GDALOpenEx(names[i].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, kDrivers, nullptr, nullptr);
    }
    if (!sourceSet) continue;
    // The handle is a plain pointer, so an exception from the survey below must close it before
    // going on upwards.
    try {
      SurveyRaster(sourceSet, names[i], depth + 1, raster);
    } catch (...) {
      Api().GDALClose(sourceSet);
      throw;
    }
    Api().GDALClose(sourceSet);
  }
}

// GDAL reads whole blocks (of every band when the samples are interleaved by pixel), whatever
// the window asked for: a header may declare blocks of gigabytes over a picture of a few pixels.
// A block must be one the raster's bytes can make, at deflate's best ratio (1032:1), with room for
// small files; otherwise the file is refused before GDAL is asked for a single pixel. A VRT's
// sources are read by blocks of their own: theirs count too, against the bytes of every file the
// raster reaches. Gives those bytes.
uint64_t CheckBlocks(GDALDatasetH ds) {
  // For files of 1000 bytes in total, the bound is 1000 * 1032 + 16777216 = 17809216 bytes. A
  // 256x256 block of 16-bit samples, 131072 bytes, passes; a 65536x65536 block of single bytes,
  // 4294967296, is refused. The survey reads headers and file sizes, not pixels.
  TRasterFiles raster;
  SurveyRaster(ds, "", 0, raster);
  const uint64_t bound = MulSat(raster.Bytes, 1032) + (uint64_t(16) << 20);
  if (raster.LargestBlock > bound)
    throw EKQGDALError(Format("%s, plus que les données du fichier (%llu octets) ne peuvent en donner", raster.Block,
                              (unsigned long long)raster.Bytes));
  return raster.Bytes;
}

} // namespace

TKQGDALRaster::TKQGDALRaster(const std::string& fileName) { Open(fileName, nullptr); }

// Opens a second handle with its own GDAL dataset, for instance for another thread. The
// description is copied from sameFile during construction and no reference to it is kept, so it
// need not outlive the new object.
TKQGDALRaster::TKQGDALRaster(const TKQGDALRaster& sameFile, const std::string& fileName) { Open(fileName, &sameFile); }

// Opens the dataset, then either copies the description from sameFile or reads it from the file.
// Warnings go to FWarnings, to which later reads add theirs. If this returns, FDataset is open,
// the sizes are at least 1 and there is at least one band.
void TKQGDALRaster::Open(const std::string& fileName, const TKQGDALRaster* sameFile) {
  KQInitGDAL();
  TGDALErrorScope errors(&FWarnings);
  // GDAL_OF_VERBOSE_ERROR makes GDAL report an error when no driver recognises the file; without
  // it the call could return null with no reason to show. The driver list applies to this opening
  // too.
  FDataset = Api().GDALOpenEx(fileName.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, kDrivers,
                        nullptr, nullptr);
  if (!FDataset)
    throw EKQGDALError(Format("GDAL ne peut pas ouvrir le fichier : %s",
                              errors.Failure("format non reconnu")));
  GDALDatasetH ds = Dataset(FDataset);
  try {
    const int w = Api().GDALGetRasterXSize(ds), h = Api().GDALGetRasterYSize(ds);
    FBandCount = Api().GDALGetRasterCount(ds);
    if (FBandCount < 1) throw EKQGDALError("Le fichier ne contient aucune bande raster");
    if (w < 1 || h < 1) throw EKQGDALError(Format("Taille d'image invalide : %dx%d", w, h));
    FWidth = w;
    FHeight = h;
    if (sameFile) {
      // Another handle on a file already described: nothing read again (a coordinate system
      // would be looked up in PROJ's database again, a connection to it for each thread).
      if (w != sameFile->FWidth || h != sameFile->FHeight || FBandCount != sameFile->FBandCount ||
          int(Api().GDALGetRasterDataType(Api().GDALGetRasterBand(ds, 1))) != sameFile->FBandType)
        throw EKQGDALError("Le fichier a changé pendant sa lecture");
      // The comparison above catches a file replaced by one of another size, band count or sample
      // type; only then would the copied description fail to fit the new handle.
      FBandBits = sameFile->FBandBits;
      FBandType = sameFile->FBandType;
      FDriverName = sameFile->FDriverName;
      FDriverDescription = sameFile->FDriverDescription;
      FBandTypeName = sameFile->FBandTypeName;
      FFileBytes = sameFile->FFileBytes;
      FGeo = sameFile->FGeo;
      // The range and its table come along, so both handles turn the same sample into the same
      // height. If sameFile has no range yet, this handle works one out when it first needs it.
      FRangeDone = sameFile->FRangeDone;
      FRangeFound = sameFile->FRangeFound;
      FHeightTable = sameFile->FHeightTable;
      return;
    }
    GDALDriverH driver = Api().GDALGetDatasetDriver(ds);
    FDriverName = driver ? Api().GDALGetDriverShortName(driver) : "";
    FDriverDescription = driver ? Api().GDALGetDriverLongName(driver) : "";
    GDALRasterBandH band = Api().GDALGetRasterBand(ds, 1);
    const GDALDataType type = Api().GDALGetRasterDataType(band);
    // A height is one real number for each sample, which complex types do not give.
    if (Api().GDALDataTypeIsComplex(type) || type == GDT_Unknown)
      throw EKQGDALError(Format("Type de bande non pris en charge : %s", Api().GDALGetDataTypeName(type)));
    FBandType = int(type);
    FBandTypeName = Api().GDALGetDataTypeName(type);
    FBandBits = Api().GDALGetDataTypeSizeBits(type);

    double gt[6];
    if (Api().GDALGetGeoTransform(ds, gt) == CE_None) {
      FGeo.HasGeoTransform = true;
      std::copy(gt, gt + 6, FGeo.GeoTransform.begin());
    }
    if (const char* wkt = Api().GDALGetProjectionRef(ds); wkt && *wkt) {
      FGeo.Projection = wkt;
      OGRSpatialReferenceH srs = Api().OSRNewSpatialReference(nullptr);
      // OSRImportFromWkt moves the pointer it is given past the text it has read, so the
      // projection had to be copied before this call. When the text can't be parsed, Geographic
      // keeps its default.
      if (Api().OSRImportFromWkt(srs, const_cast<char**>(&wkt)) == OGRERR_NONE) FGeo.Geographic = Api().OSRIsGeographic(srs) != 0;
      Api().OSRDestroySpatialReference(srs);
    }
    int hasNoData = 0;
    const double noData = Api().GDALGetRasterNoDataValue(band, &hasNoData);
    if (hasNoData) {
      FGeo.HasNoData = true;
      FGeo.NoData = noData;
    }
    if (const char* unit = Api().GDALGetRasterUnitType(band)) FGeo.HeightUnit = unit;

    // Done last, and still before a pixel is read. The byte count is kept because LoadFromGDALName
    // derives from it how many pixels the file can hold.
    FFileBytes = CheckBlocks(ds);
  } catch (...) {
    // The exception leaves the constructor, so the destructor will not run and the dataset has to
    // be closed here.
    Api().GDALClose(ds);
    FDataset = nullptr;
    throw;
  }
}

TKQGDALRaster::~TKQGDALRaster() {
  if (FDataset) {
    // Closing may report errors. A destructor can't pass them on, so the scope swallows them
    // instead of letting them reach GDAL's default handler.
    TGDALErrorScope quiet;
    Api().GDALClose(Dataset(FDataset));
  }
}

// Georeferencing makes any sample type a height, even bytes. Without it, bytes and UInt16 are not
// heights in this sense: a plain 8-bit TIFF is loaded as a picture, and plain UInt16 has a branch
// of its own in LoadFromGDALName. Int16 or Float32 samples count as heights either way.
bool TKQGDALRaster::HoldsHeights() const {
  return FGeo.IsGeoreferenced() || (FBandType != GDT_Byte && FBandType != GDT_UInt16);
}

// The other reading methods get their samples through this one. The output size equals the
// window's, so GDAL does not resample; it does convert to the requested type. The stride counts
// samples, not bytes: 1000 with 2-byte samples puts rows 2000 bytes apart. The caller's buffer
// must hold h rows at that stride.
void TKQGDALRaster::ReadWindow(int32_t bandIndex, int32_t x, int32_t y, int32_t w, int32_t h, void* data, int type,
                               int64_t stride, int32_t sampleBytes) {
  if (bandIndex < 1 || bandIndex > FBandCount) throw std::out_of_range(Format("Bande %d absente", bandIndex));
  CheckWindow(FWidth, FHeight, x, y, w, h);
  TGDALErrorScope errors(&FWarnings);
  GDALRasterBandH band = Api().GDALGetRasterBand(Dataset(FDataset), bandIndex);
  const CPLErr e = Api().GDALRasterIOEx(band, GF_Read, x, y, w, h, data, w, h, GDALDataType(type), sampleBytes,
                                  GSpacing(stride) * sampleBytes, nullptr);
  // A failure that was reported while the call returned CE_None counts as well, so a window read
  // in part is not taken for a complete one.
  if (e != CE_None || errors.Failed())
    throw EKQGDALError(Format("Lecture impossible des pixels %d,%d %dx%d : %s", x, y, w, h,
                              errors.Failure("erreur de GDAL")));
}

// Tells whether the 65536-entry table can serve this raster and, if so, sets type to the one to
// read with. Bytes are widened to UInt16. When the answer is false, type is left as it was.
bool TKQGDALRaster::Samples16(int& type) const {
  switch (FBandType) {
  case GDT_Byte:
  case GDT_UInt16: type = GDT_UInt16; return true;
  case GDT_Int16: type = GDT_Int16; return true;
  default: return false;
  }
}

// Turns 16 stored bits back into the file's value: 0xFFFF is -1 in an Int16 file and 65535 in an
// unsigned one.
int32_t TKQGDALRaster::PatternValue(uint16_t p) const {
  return FBandType == GDT_Int16 ? int32_t(int16_t(p)) : int32_t(p);
}

// Gives the nodata value as the 16 bits it has in the read buffer, or -1, which no sample equals,
// when there is none to look for. In an Int16 file -9999 becomes 65536 - 9999 = 55537. In an
// unsigned file -9999 lies outside the range and gives -1, as do fractions; the negated test sends
// NaN the same way.
int32_t TKQGDALRaster::NoDataPattern() const {
  if (!FGeo.HasNoData) return -1;
  const double lowest = FBandType == GDT_Int16 ? -32768 : 0, highest = FBandType == GDT_Int16 ? 32767 : 65535;
  const double nd = FGeo.NoData;
  if (!(nd >= lowest && nd <= highest) || nd != std::floor(nd)) return -1;
  return int32_t(uint16_t(int32_t(nd)));
}

// Widens lo and hi by n samples; the caller starts them at INT32_MAX and INT32_MIN. Nodata puts
// INT32_MAX into the minimum and INT32_MIN into the maximum, which changes neither. In an Int16
// file with nodata -9999, the patterns 55537, 100 and 65535 give lo = -1 and hi = 100. If every
// sample is nodata, lo stays above hi.
void TKQGDALRaster::FoldPatterns(const uint16_t* p, int64_t n, int32_t& lo, int32_t& hi) const {
  const int32_t noData = NoDataPattern();
  // Without a branch per sample (the loop vectorises): nodata folds as a value that changes nothing.
  const auto fold = [&](auto value) {
    int32_t a = lo, b = hi;
    for (int64_t i = 0; i < n; ++i) {
      const bool valid = int32_t(p[i]) != noData;
      const int32_t v = value(p[i]);
      a = std::min(a, valid ? v : INT32_MAX);
      b = std::max(b, valid ? v : INT32_MIN);
    }
    lo = a;
    hi = b;
  };
  if (FBandType == GDT_Int16) fold([](uint16_t q) { return int32_t(int16_t(q)); });
  else fold([](uint16_t q) { return int32_t(q); });
}

// Reads band 1 once and keeps the outcome, including the outcome that there was no valid sample.
// The bounds start crossed, at plus and minus infinity, so that the first valid sample sets both.
bool TKQGDALRaster::ComputeHeightRange() {
  if (FRangeDone) return FRangeFound;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  FoldHeightRange(0, 0, FWidth, FHeight, lo, hi);
  return SetHeightRange(lo, hi);
}

// Widens lo and hi by the valid samples of one window but does not store the range. A caller can
// therefore split the raster into windows, fold each one and hand the combined bounds to
// SetHeightRange.
void TKQGDALRaster::FoldHeightRange(int32_t x, int32_t y, int32_t w, int32_t h, double& lo, double& hi) {
  CheckWindow(FWidth, FHeight, x, y, w, h);
  const bool hasNoData = FGeo.HasNoData;
  const double noData = FGeo.NoData;
  int type16 = 0;
  if (Samples16(type16)) {
    // Whole rows of the window as 16-bit patterns.
    const int32_t rowsPerChunk = int32_t(std::max<int64_t>(1, kChunkSamples / w));
    // For a window 1000 samples wide a chunk has 131072 / 1000 = 131 rows; beyond 131072 samples
    // it is a single row. The buffer is no larger than the window needs.
    std::vector<uint16_t> buffer(size_t(w) * size_t(std::min(rowsPerChunk, h)));
    int32_t low = INT32_MAX, high = INT32_MIN;
    for (int32_t r = 0; r < h; r += rowsPerChunk) {
      const int32_t rows = std::min(rowsPerChunk, h - r);
      ReadWindow(1, x, y + r, w, rows, buffer.data(), type16, w, 2);
      FoldPatterns(buffer.data(), int64_t(w) * rows, low, high);
    }
    // A window of nodata alone leaves low above high, and the caller's bounds then stay untouched.
    if (low <= high) {
      lo = std::min(lo, double(low));
      hi = std::max(hi, double(high));
    }
    return;
  }
  ReadFloat64Chunks(x, y, w, h, [&](int32_t, int32_t, int32_t cols, int32_t rows, const double* v) {
    for (int64_t i = 0, n = int64_t(cols) * rows; i < n; ++i) {
      // The finiteness test also deals with NaN as the nodata value, which the equality test could
      // not find since NaN equals nothing.
      if (!std::isfinite(v[i]) || (hasNoData && v[i] == noData)) continue;
      lo = std::min(lo, v[i]);
      hi = std::max(hi, v[i]);
    }
  });
}

// Cuts the window into tiles of at most 16384 columns and 131072 samples. A width of 20000 gives
// tiles of 16384 and 3616 columns, 8 rows high. The offsets passed to use count from the window's
// corner, not the raster's. Rows in the buffer are cols apart, so they are closer together in the
// last, narrower tile. The buffer is reused for each tile, so use must not keep the pointer.
void TKQGDALRaster::ReadFloat64Chunks(
    int32_t x, int32_t y, int32_t w, int32_t h,
    const std::function<void(int32_t c0, int32_t r0, int32_t cols, int32_t rows, const double* v)>& use) {
  const int32_t cw = int32_t(std::min<int64_t>(w, 1 << 14));
  const int32_t ch = int32_t(std::max<int64_t>(1, std::min<int64_t>(h, kChunkSamples / cw)));
  std::vector<double> buffer(size_t(cw) * size_t(ch));
  for (int32_t r0 = 0; r0 < h; r0 += ch) {
    const int32_t rows = std::min(ch, h - r0);
    for (int32_t c0 = 0; c0 < w; c0 += cw) {
      const int32_t cols = std::min(cw, w - c0);
      ReadWindow(1, x + c0, y + r0, cols, rows, buffer.data(), GDT_Float64, cols, sizeof(double));
      use(c0, r0, cols, rows, buffer.data());
    }
  }
}

void TKQGDALRaster::BlockSize(int32_t& width, int32_t& height) const {
  int bx = 0, by = 0;
  Api().GDALGetBlockSize(Api().GDALGetRasterBand(Dataset(FDataset), 1), &bx, &by);
  // At least 1 in each direction, so callers can divide by the result or step by it.
  width = std::max(bx, 1);
  height = std::max(by, 1);
}

// For samples of at most 16 bits, the height of every sample value is kept in FHeightTable.
bool TKQGDALRaster::SetHeightRange(double lo, double hi) {
  // Bounds that are still crossed mean no valid sample was found: the range is stored as 0 to 0
  // and the method returns false. FRangeDone is set in both cases, which keeps ComputeHeightRange
  // from reading the band again.
  FRangeDone = true;
  FRangeFound = lo <= hi;
  FGeo.HasHeightRange = true;
  FGeo.HeightMin = FRangeFound ? lo : 0;
  FGeo.HeightMax = FRangeFound ? hi : 0;
  // Small integers: every value's height once, by the mapping of ReadHeights16.
  int type16 = 0;
  if (Samples16(type16)) {
    FHeightTable.assign(65536, 0);
    // With a range of -10 to 90 the span is 100, and the value 15 becomes 25 * 65535 / 100 =
    // 16383.75, stored as 16384. Values that lie outside the range are clamped to 0 or 65535. A
    // flat raster has a span of 0: the division is skipped and each entry stays 0.
    const double span = FGeo.HeightMax - FGeo.HeightMin;
    if (span > 0)
      for (int32_t p = 0; p < 65536; ++p)
        FHeightTable[size_t(p)] = uint16_t(std::clamp(
            RoundHalfEvenDouble((double(PatternValue(uint16_t(p))) - FGeo.HeightMin) * 65535.0 / span), 0.0, 65535.0));
  }
  return FRangeFound;
}

// Fills heights scaled to 0..65535 and, if noData isn't null, a mask with 1 for each missing
// sample. Both strides count elements. A missing sample gets height 0, and so does the lowest
// valid one, so the mask alone tells them apart.
void TKQGDALRaster::ReadHeights16(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* heights, int64_t heightStride,
                                  uint8_t* noData, int64_t noDataStride) {
  CheckWindow(FWidth, FHeight, x, y, w, h);
  // The first call may have to read the whole band for its range. That is what makes windows fit
  // together: each is scaled by the raster's range and not by its own.
  ComputeHeightRange();
  const bool hasNoData = FGeo.HasNoData;
  const double nd = FGeo.NoData;
  int type16 = 0;
  if (Samples16(type16)) {
    // The patterns straight into the heights, then their heights from the table.
    ReadWindow(1, x, y, w, h, heights, type16, heightStride, 2);
    const uint16_t* table = FHeightTable.data();
    const int32_t noDataPattern = NoDataPattern();
    for (int32_t r = 0; r < h; ++r) {
      uint16_t* out = heights + int64_t(r) * heightStride;
      uint8_t* mask = noData ? noData + int64_t(r) * noDataStride : nullptr;
      for (int32_t c = 0; c < w; ++c) {
        // Tested before the lookup, because the next line overwrites the pattern with its height.
        const bool missing = int32_t(out[c]) == noDataPattern;
        out[c] = missing ? 0 : table[out[c]];
        if (mask) mask[c] = missing ? 1 : 0;
      }
    }
    return;
  }
  const double lo = FGeo.HeightMin, span = FGeo.HeightMax - FGeo.HeightMin;
  ReadFloat64Chunks(x, y, w, h, [&](int32_t c0, int32_t r0, int32_t cols, int32_t rows, const double* samples) {
    for (int32_t r = 0; r < rows; ++r) {
      const double* v = samples + int64_t(r) * cols;
      uint16_t* out = heights + int64_t(r0 + r) * heightStride + c0;
      uint8_t* mask = noData ? noData + int64_t(r0 + r) * noDataStride + c0 : nullptr;
      for (int32_t c = 0; c < cols; ++c) {
        // The same samples that FoldHeightRange leaves out of the range count as missing here; the
        // two tests have to stay alike.
        const bool missing = !std::isfinite(v[c]) || (hasNoData && v[c] == nd);
        double q = 0;
        // Without the test on span, a raster of one single height would divide zero by zero.
        if (!missing && span > 0) q = std::clamp(RoundHalfEvenDouble((v[c] - lo) * 65535.0 / span), 0.0, 65535.0);
        out[c] = uint16_t(q);
        if (mask) mask[c] = missing ? 1 : 0;
      }
    }
  });
}

// Fills both the height plane and the grey pixels of picture, with the window's corner placed at
// px, py. The picture must already have its height plane. Missing samples become fully transparent
// black, the others opaque grey.
void TKQGDALRaster::ReadHeightPicture(int32_t x, int32_t y, int32_t w, int32_t h, TKQCustomBitmap& picture, int32_t px,
                                      int32_t py) {
  CheckWindow(FWidth, FHeight, x, y, w, h);
  CheckWindow(picture.Width(), picture.Height(), px, py, w, h);
  if (!picture.HasHeights16()) throw std::out_of_range("Image sans hauteurs de 16 bits");
  // A few rows at a time through a small mask.
  const int32_t rowsPerChunk = int32_t(std::max<int64_t>(1, (int64_t(1) << 16) / w));
  std::vector<uint8_t> mask(size_t(w) * size_t(std::min(rowsPerChunk, h)));
  // The distance between rows is measured on the picture itself. With a single row there is no
  // second one to ask for, and the width serves.
  const int64_t stride = picture.Height() > 1 ? picture.HeightScanLine(1) - picture.HeightScanLine(0) : picture.Width();
  for (int32_t r0 = 0; r0 < h; r0 += rowsPerChunk) {
    const int32_t rows = std::min(rowsPerChunk, h - r0);
    ReadHeights16(x, y + r0, w, rows, picture.HeightScanLine(py + r0) + px, stride, mask.data(), w);
    for (int32_t r = 0; r < rows; ++r) {
      const uint16_t* heights = picture.HeightScanLine(py + r0 + r) + px;
      const uint8_t* m = mask.data() + size_t(r) * size_t(w);
      TKQColor* p = picture.GetScanLine(py + r0 + r) + px;
      for (int32_t c = 0; c < w; ++c) {
        // Rounds to the nearest of 256 greys, since 65535 = 255 * 257. Height 128 gives 256 / 257
        // = 0, 129 gives 257 / 257 = 1, and 65535 gives 65663 / 257 = 255.
        const uint8_t g = uint8_t((uint32_t(heights[c]) + 128) / 257);
        p[c] = m[c] ? TKQColor{0, 0, 0, 0} : TKQColor{g, g, g, 255};
      }
    }
  }
}

// Loads a whole raster of at most 16 bits in one reading, finding the range on the way, where
// ComputeHeightRange followed by ReadHeights16 would read the file twice. It returns false before
// writing anything if the samples are wider or the target's size or height plane does not fit, so
// the caller can take the other way.
bool TKQGDALRaster::LoadHeights16(TKQCustomBitmap& target) {
  int type16 = 0;
  if (!Samples16(type16)) return false;
  if (target.Width() != FWidth || target.Height() != FHeight || !target.HasHeights16()) return false;
  // The patterns straight into the heights (rows one after the other), with the range.
  int32_t lo = INT32_MAX, hi = INT32_MIN;
  const int32_t rowsPerChunk = int32_t(std::max<int64_t>(1, kChunkSamples / FWidth));
  for (int32_t y = 0; y < FHeight; y += rowsPerChunk) {
    const int32_t rows = std::min(rowsPerChunk, FHeight - y);
    // Several rows are read through the pointer to the first of them, which relies on the plane's
    // rows lying FWidth samples apart.
    ReadWindow(1, 0, y, FWidth, rows, target.HeightScanLine(y), type16, FWidth, 2);
    FoldPatterns(target.HeightScanLine(y), int64_t(FWidth) * rows, lo, hi);
  }
  // Must come before the loop below, which looks up the table built here. The integer bounds stay
  // crossed when every sample is nodata, and each pixel then becomes transparent.
  SetHeightRange(lo, hi);
  // The plane and the grey through every pattern's height; nodata transparent black.
  const uint16_t* table = FHeightTable.data();
  const int32_t noDataPattern = NoDataPattern();
  for (int32_t y = 0; y < FHeight; ++y) {
    uint16_t* h = target.HeightScanLine(y);
    TKQColor* p = target.GetScanLine(y);
    for (int32_t x = 0; x < FWidth; ++x) {
      // The nodata test needs the raw pattern, which the lookup further down replaces in place.
      if (int32_t(h[x]) == noDataPattern) {
        h[x] = 0;
        p[x] = TKQColor{0, 0, 0, 0};
        continue;
      }
      h[x] = table[h[x]];
      const uint8_t g = uint8_t((h[x] + 128u) / 257u);
      p[x] = TKQColor{g, g, g, 255};
    }
  }
  return true;
}

void TKQGDALRaster::ReadBand8(int32_t band, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* samples,
                              int64_t stride) {
  // GDAL converts wider samples by clamping them to 0..255, without scaling. The stride counts
  // samples.
  ReadWindow(band, x, y, w, h, samples, GDT_Byte, stride, 1);
}

void TKQGDALRaster::ReadBand16(int32_t band, int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* samples,
                               int64_t stride) {
  ReadWindow(band, x, y, w, h, samples, GDT_UInt16, stride, 2);
}

std::string TKQGDALRaster::BandColorName(int32_t band) const {
  if (band < 1 || band > FBandCount) return {};
  return Api().GDALGetColorInterpretationName(Api().GDALGetRasterColorInterpretation(Api().GDALGetRasterBand(Dataset(FDataset), band)));
}

// Gives the colours of band 1's palette, or an empty list when the band has none or when its
// entries are not RGB. An empty list makes LoadFromGDALName treat the band as ordinary samples.
std::vector<TKQColor> TKQGDALRaster::Palette() const {
  std::vector<TKQColor> colors;
  GDALColorTableH table = Api().GDALGetRasterColorTable(Api().GDALGetRasterBand(Dataset(FDataset), 1));
  if (!table || Api().GDALGetPaletteInterpretation(table) != GPI_RGB) return colors;
  const int n = std::min(Api().GDALGetColorEntryCount(table), 65536);
  for (int i = 0; i < n; ++i) {
    const GDALColorEntry* e = Api().GDALGetColorEntry(table, i);
    const auto level = [](short v) { return uint8_t(std::clamp<int>(v, 0, 255)); };
    // GDAL keeps red, green, blue and alpha in c1 to c4 as shorts, hence the clamping. TKQColor is
    // filled blue first.
    colors.push_back(TKQColor{level(e->c3), level(e->c2), level(e->c1), level(e->c4)});
  }
  return colors;
}

// ================================================================ places on the Earth

bool KQGeoCentre(const TKQGeoReference& geo, int32_t width, int32_t height, double& latitude, double& longitude) {
  // Finds the latitude and longitude of the picture's middle. False means it has no
  // georeferencing, its coordinates could not be converted, or they can't be degrees.
  if (!geo.IsGeoreferenced()) return false;
  double x, y;
  // Halves are kept: a picture 5 pixels wide has its middle at 2.5, in the centre of the third
  // pixel.
  geo.PixelToMap(width / 2.0, height / 2.0, x, y);
  // Coordinates without a projection are taken as degrees. The latitude test then turns away
  // metric ones, such as a northing of 5000000.
  if (geo.Projection.empty() || geo.Geographic) {
    longitude = x;
    latitude = y;
    return latitude >= -90 && latitude <= 90;
  }
  KQInitGDAL();
  TGDALErrorScope quiet;
  OGRSpatialReferenceH source = Api().OSRNewSpatialReference(nullptr);
  OGRSpatialReferenceH wgs84 = Api().OSRNewSpatialReference(nullptr);
  bool ok = Api().OSRSetFromUserInput(source, geo.Projection.c_str()) == OGRERR_NONE && Api().OSRImportFromEPSG(wgs84, 4326) == OGRERR_NONE;
  if (ok) {
    // Both systems are set to x, y order, longitude first. By its official definition EPSG:4326
    // puts latitude first, and without this the two results would be swapped.
    Api().OSRSetAxisMappingStrategy(source, OAMS_TRADITIONAL_GIS_ORDER);
    Api().OSRSetAxisMappingStrategy(wgs84, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH t = Api().OCTNewCoordinateTransformation(source, wgs84);
    // OCTTransform replaces x and y in place and returns zero on failure. The transformation and
    // both systems are freed whatever the outcome.
    ok = t && Api().OCTTransform(t, 1, &x, &y, nullptr) != 0;
    if (t) Api().OCTDestroyCoordinateTransformation(t);
  }
  Api().OSRDestroySpatialReference(source);
  Api().OSRDestroySpatialReference(wgs84);
  if (!ok) return false;
  longitude = x;
  latitude = y;
  return true;
}

// The length of one degree along a meridian grows towards the poles: at latitude 0 the terms add
// up to 110574.27 metres, at 90 to 111693.92.
double KQMetresPerDegreeLatitude(double latitude) {
  const double p = latitude * 3.14159265358979323846 / 180.0;
  return 111132.92 - 559.82 * std::cos(2 * p) + 1.175 * std::cos(4 * p) - 0.0023 * std::cos(6 * p);
}

// The length of one degree along a parallel shrinks towards the poles: about 111319.46 metres at
// latitude 0, 55799.98 at 60, and practically 0 at 90.
double KQMetresPerDegreeLongitude(double latitude) {
  const double p = latitude * 3.14159265358979323846 / 180.0;
  return 111412.84 * std::cos(p) - 93.5 * std::cos(3 * p) + 0.118 * std::cos(5 * p);
}

// Gives the mean of a pixel's width and height. For a projected system the sizes are taken as they
// stand, in the map's unit. For a geographic one, degrees become metres at the latitude of the
// picture's centre: pixels of 0.001 degree centred on the equator measure (111.32 + 110.57) / 2,
// about 110.95 metres.
double KQGroundPixelSize(const TKQGeoReference& geo, int32_t width, int32_t height) {
  if (!geo.Geographic) return (geo.PixelSizeX() + geo.PixelSizeY()) / 2;
  double latitude = 0, longitude = 0;
  KQGeoCentre(geo, width, height, latitude, longitude);
  return (geo.PixelSizeX() * KQMetresPerDegreeLongitude(latitude) + geo.PixelSizeY() * KQMetresPerDegreeLatitude(latitude)) / 2;
}

// ================================================================ writing

struct TKQGeoTIFFWriter::TState {
  explicit TState(std::string targetName) : TargetName(std::move(targetName)) {}
  std::unique_ptr<TSafeFileStream> File; // the target through the safe writer, or null
  TStream* Target = nullptr;             // where an in-memory file is copied at Commit
  std::string GDALName;                  // the temporary file, or the /vsimem/ one
  bool InMemory = false;
  GDALDatasetH Dataset = nullptr;
  bool Committed = false;
  std::string TargetName;

  // The order counts. GDAL closes the dataset first, then the in-memory file is deleted; the
  // members are destroyed after this body, so File removes its temporary file when GDAL no longer
  // has it open. After Commit, Dataset is null and the first step does nothing.
  ~TState() {
    if (Dataset) {
      TGDALErrorScope quiet;
      Api().GDALClose(Dataset);
    }
    if (InMemory) Api().VSIUnlink(GDALName.c_str());
    // File's own destructor removes the temporary file when it was not committed.
  }
};

namespace {

// Writing errors carry the target's name as the caller knows it, not the temporary or in-memory
// name GDAL is working on. They are thrown as EKQBitmapException, unlike the reader's
// EKQGDALError.
[[noreturn]] void RaiseWriteError(const std::string& target, const std::string& reason) {
  throw EKQBitmapException(Format("Impossible d'écrire le fichier GeoTIFF \"%s\" : %s", target, reason));
}

// How a stream target is named in messages.
constexpr const char* kStandardOutputName = "-";

int BandsOf(TKQGeoTIFFSamples s) { return s == TKQGeoTIFFSamples::RGB8 ? 3 : 1; }
int SampleBytesOf(TKQGeoTIFFSamples s) { return s == TKQGeoTIFFSamples::UInt16 ? 2 : 1; }

// Creates an empty tiled, deflated GeoTIFF and gives it its place on the Earth and its nodata
// value before a pixel is written. The caller owns the dataset returned. On a refusal the dataset
// is closed here, so nothing stays open when the exception leaves.
GDALDatasetH CreateGeoTIFF(const std::string& gdalName, const std::string& target, const TKQGeoTIFFLayout& l) {
  if (l.Width < 1 || l.Height < 1) RaiseWriteError(target, Format("taille invalide %dx%d", l.Width, l.Height));
  if (l.DeflateLevel < 1 || l.DeflateLevel > 9)
    RaiseWriteError(target, Format("niveau de compression invalide : %d (1 à 9)", l.DeflateLevel));
  GDALDriverH driver = Api().GDALGetDriverByName("GTiff");
  if (!driver) RaiseWriteError(target, "pilote GTiff absent de GDAL");
  char** options = nullptr;
  // CSLSetNameValue may return a new list, so its result has to be assigned back at each step.
  options = Api().CSLSetNameValue(options, "TILED", "YES");
  options = Api().CSLSetNameValue(options, "BLOCKXSIZE", "256");
  options = Api().CSLSetNameValue(options, "BLOCKYSIZE", "256");
  options = Api().CSLSetNameValue(options, "COMPRESS", "DEFLATE");
  options = Api().CSLSetNameValue(options, "ZLEVEL", std::to_string(l.DeflateLevel).c_str());
  // The compressed size can't be known in advance. IF_SAFER picks the BigTIFF form when the file
  // might pass the 4 GB limit of classic TIFF.
  options = Api().CSLSetNameValue(options, "BIGTIFF", "IF_SAFER");
  options = Api().CSLSetNameValue(options, "PHOTOMETRIC", l.Samples == TKQGeoTIFFSamples::RGB8 ? "RGB" : "MINISBLACK");
  if (l.Threads > 1) options = Api().CSLSetNameValue(options, "NUM_THREADS", std::to_string(l.Threads).c_str());
  TGDALErrorScope errors;
  GDALDatasetH ds = Api().GDALCreate(driver, gdalName.c_str(), l.Width, l.Height, BandsOf(l.Samples),
                               l.Samples == TKQGeoTIFFSamples::UInt16 ? GDT_UInt16 : GDT_Byte, options);
  // Freed before the result is looked at, so that the success and failure paths both release the
  // list.
  Api().CSLDestroy(options);
  if (!ds) RaiseWriteError(target, errors.Failure("création refusée par GDAL"));
  bool ok = true;
  // From here on, ok stops the sequence at the first refusal, and the message is GDAL's own first
  // failure.
  if (l.Geo.HasGeoTransform) {
    double gt[6];
    std::copy(l.Geo.GeoTransform.begin(), l.Geo.GeoTransform.end(), gt);
    ok = Api().GDALSetGeoTransform(ds, gt) == CE_None;
  }
  if (ok && !l.Geo.Projection.empty()) ok = Api().GDALSetProjection(ds, l.Geo.Projection.c_str()) == CE_None;
  for (int b = 1; ok && l.HasNoData && b <= BandsOf(l.Samples); ++b)
    ok = Api().GDALSetRasterNoDataValue(Api().GDALGetRasterBand(ds, b), l.NoData) == CE_None;
  if (!ok) {
    Api().GDALClose(ds);
    RaiseWriteError(target, errors.Failure("géoréférencement refusé par GDAL"));
  }
  return ds;
}

} // namespace

TKQGeoTIFFWriter::TKQGeoTIFFWriter(const std::string& fileName, const TKQGeoTIFFLayout& layout)
    : F(std::make_unique<TState>(fileName)), FLayout(layout) {
  KQInitGDAL();
  F->File = std::make_unique<TSafeFileStream>(fileName);
  if (F->File->WritesDirectly()) {
    // A FIFO or the standard output cannot be seeked in: the file is built in memory.
    F->InMemory = true;
    // Target points into the same TState as File, so both live equally long.
    F->Target = F->File.get();
    F->GDALName = NewMemoryFileName(".tif");
  } else {
    // GDAL writes the safe writer's own temporary file, which Commit renames.
    F->GDALName = F->File->TemporaryName();
  }
  // F is complete by now, so if this throws, TState's destructor still runs and clears away the
  // temporary or in-memory file.
  F->Dataset = CreateGeoTIFF(F->GDALName, fileName, layout);
}

// The stream is borrowed and must stay alive until Commit, which is when it receives its bytes.
// File stays null.
TKQGeoTIFFWriter::TKQGeoTIFFWriter(TStream& target, const TKQGeoTIFFLayout& layout)
    : F(std::make_unique<TState>(std::string(kStandardOutputName))), FLayout(layout) {
  KQInitGDAL();
  F->InMemory = true;
  F->Target = &target;
  F->GDALName = NewMemoryFileName(".tif");
  F->Dataset = CreateGeoTIFF(F->GDALName, F->TargetName, layout);
}

// Defined here and not in the class, because the unique_ptr needs the full TState in order to
// destroy it.
TKQGeoTIFFWriter::~TKQGeoTIFFWriter() = default;

// Takes samples interleaved by pixel, in the layout's own type. Here lineStride is in bytes, while
// the strides of WritePixels and WriteHeights16 count pixels and samples: a packed RGB8 row of
// 1000 pixels needs 3000. After Commit has begun, further windows are refused.
void TKQGeoTIFFWriter::WriteWindow(int32_t x, int32_t y, int32_t w, int32_t h, const void* data, int64_t lineStride) {
  if (F->Committed || !F->Dataset) RaiseWriteError(F->TargetName, "fichier déjà terminé");
  CheckWindow(FLayout.Width, FLayout.Height, x, y, w, h);
  const int bands = BandsOf(FLayout.Samples);
  const int sampleBytes = SampleBytesOf(FLayout.Samples);
  TGDALErrorScope errors;
  // The same GDAL function reads and writes, hence the const_cast; with GF_Write the data is just
  // read. The null band list means bands 1 to bands. For RGB8, pixels are 3 bytes apart and bands
  // 1 byte apart.
  const CPLErr e = Api().GDALDatasetRasterIOEx(
      F->Dataset, GF_Write, x, y, w, h, const_cast<void*>(data), w, h,
      FLayout.Samples == TKQGeoTIFFSamples::UInt16 ? GDT_UInt16 : GDT_Byte, bands, nullptr,
      GSpacing(bands) * sampleBytes, GSpacing(lineStride), sampleBytes, nullptr);
  if (e != CE_None || errors.Failed()) RaiseWriteError(F->TargetName, errors.Failure("écriture refusée par GDAL"));
}

// Turns pixels into packed Grey8 or RGB8 samples, w * h * bands bytes in all. With nodata in the
// layout, transparent pixels get the nodata value and a visible sample that happens to equal it
// moves by one, so that it isn't read back as missing.
void TKQGeoTIFFWriter::SamplesOfPixels(int32_t w, int32_t h, const TKQColor* pixels, int64_t pixelStride,
                                       uint8_t* samples) const {
  if (FLayout.Samples == TKQGeoTIFFSamples::UInt16)
    RaiseWriteError(F->TargetName, "des pixels de 32 bits ne s'écrivent pas en UInt16");
  const int bands = BandsOf(FLayout.Samples);
  const bool noData = FLayout.HasNoData;
  const uint8_t nd = uint8_t(std::clamp(FLayout.NoData, 0.0, 255.0));
  // With nodata 0 a visible 0 is written as 1; with 255, which has no next value in a byte, a
  // visible 255 is written as 254.
  const uint8_t away = nd == 255 ? 254 : uint8_t(nd + 1);
  // rows apart on the lent threads
  const TKQThreadLoan loan(uint64_t(std::max(w, 0)) * uint64_t(std::max(h, 0)));
  // Each row writes a part of samples of its own, so the threads need no lock.
  loan.For(h, [&](int64_t, int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const TKQColor* p = pixels + r * pixelStride;
      uint8_t* out = samples + size_t(r) * size_t(w) * size_t(bands);
      if (bands == 1) {
        // grey: red alone, one select a pixel (the loop vectorises)
        for (int32_t c = 0; c < w; ++c) {
          const uint8_t v = p[c].Red;
          out[c] = !noData ? v : p[c].Alpha == 0 ? nd : (v == nd ? away : v);
        }
        continue;
      }
      for (int32_t c = 0; c < w; ++c) {
        const uint8_t s[3] = {p[c].Red, p[c].Green, p[c].Blue};
        for (int b = 0; b < bands; ++b) {
          uint8_t v = s[b];
          // Decided for each band apart: with nodata 0, the visible colour (0, 10, 0) is written
          // as (1, 10, 1).
          if (noData) v = p[c].Alpha == 0 ? nd : (v == nd ? away : v);
          out[size_t(c) * bands + b] = v;
        }
      }
    }
  });
}

void TKQGeoTIFFWriter::WritePixels(int32_t x, int32_t y, int32_t w, int32_t h, const TKQColor* pixels,
                                   int64_t pixelStride) {
  if (FLayout.Samples == TKQGeoTIFFSamples::UInt16)
    RaiseWriteError(F->TargetName, "des pixels de 32 bits ne s'écrivent pas en UInt16");
  // Checked here although WriteWindow checks each chunk again: the division below needs w to be at
  // least 1, and a bad window is refused before part of it is written.
  CheckWindow(FLayout.Width, FLayout.Height, x, y, w, h);
  const int bands = BandsOf(FLayout.Samples);
  // About 1 MiB of samples at a time: at 1000 pixels of 3 bands, 1048576 / 3000 = 349 rows.
  const int32_t rowsPerChunk = int32_t(std::max<int64_t>(1, (int64_t(1) << 20) / (int64_t(w) * bands)));
  std::vector<uint8_t> buffer(size_t(w) * size_t(bands) * size_t(std::min(rowsPerChunk, h)));
  for (int32_t r0 = 0; r0 < h; r0 += rowsPerChunk) {
    const int32_t rows = std::min(rowsPerChunk, h - r0);
    SamplesOfPixels(w, rows, pixels + r0 * pixelStride, pixelStride, buffer.data());
    WriteWindow(x, y + r0, w, rows, buffer.data(), int64_t(w) * bands);
  }
}

void TKQGeoTIFFWriter::WriteHeights16(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* samples,
                                      int64_t stride, const uint8_t* noData, int64_t noDataStride) {
  if (FLayout.Samples != TKQGeoTIFFSamples::UInt16)
    RaiseWriteError(F->TargetName, "des échantillons de 16 bits ne s'écrivent qu'en UInt16");
  CheckWindow(FLayout.Width, FLayout.Height, x, y, w, h);
  // Without nodata there is no value for masked samples, so the mask is ignored and the caller's
  // samples go out directly. WriteWindow wants bytes, hence the doubled stride.
  if (!FLayout.HasNoData) {
    WriteWindow(x, y, w, h, samples, stride * 2);
    return;
  }
  const uint16_t nd = uint16_t(std::clamp(FLayout.NoData, 0.0, 65535.0));
  const uint16_t away = nd == 65535 ? 65534 : uint16_t(nd + 1);
  const int32_t rowsPerChunk = int32_t(std::max<int64_t>(1, (int64_t(1) << 19) / w));
  std::vector<uint16_t> buffer(size_t(w) * size_t(std::min(rowsPerChunk, h)));
  for (int32_t r0 = 0; r0 < h; r0 += rowsPerChunk) {
    const int32_t rows = std::min(rowsPerChunk, h - r0);
    for (int32_t r = 0; r < rows; ++r) {
      const uint16_t* s = samples + int64_t(r0 + r) * stride;
      const uint8_t* m = noData ? noData + int64_t(r0 + r) * noDataStride : nullptr;
      uint16_t* out = buffer.data() + size_t(r) * size_t(w);
      // The rule of SamplesOfPixels in 16 bits: with nodata 0, a masked sample is written as 0 and
      // a valid 0 as 1.
      for (int32_t c = 0; c < w; ++c) out[c] = (m && m[c]) ? nd : (s[c] == nd ? away : s[c]);
    }
    WriteWindow(x, y + r0, w, rows, buffer.data(), int64_t(w) * 2);
  }
}

// Ends the file in three steps: GDAL finishes and closes it, the result is checked or copied to
// its target, then the TSafeFileStream, if there is one, is committed. An exception on the way
// leaves File uncommitted, and its temporary file is removed with the writer.
void TKQGeoTIFFWriter::Commit() {
  if (F->Committed) RaiseWriteError(F->TargetName, "fichier déjà terminé");
  {
    TGDALErrorScope errors;
    GDALDatasetH ds = F->Dataset;
    // Cleared before closing, so that an exception below does not make TState's destructor close
    // the same dataset twice.
    F->Dataset = nullptr;
    // Blocks still in GDAL's cache are written by the flush and the closing, so a full disk may
    // show itself only here. The scope is what catches that.
    Api().GDALFlushCache(ds);
    Api().GDALClose(ds);
    if (errors.Failed()) RaiseWriteError(F->TargetName, errors.Failure(""));
  }
  if (F->InMemory) {
    vsi_l_offset length = 0;
    // FALSE leaves the buffer with the in-memory file, which TState's destructor deletes; bytes is
    // valid until then.
    GByte* bytes = Api().VSIGetMemFileBuffer(F->GDALName.c_str(), &length, FALSE);
    if (!bytes) RaiseWriteError(F->TargetName, "fichier en mémoire introuvable");
    F->Target->WriteBuffer(bytes, int64_t(length));
  } else {
    // GDAL must have written the very file the safe writer holds, not one it put in its place.
    struct stat held{}, named{};
    // The open handle and the name must lead to the same inode. The device is compared too, since
    // inode numbers are unique within one file system only.
    if (::fstat(F->File->Handle(), &held) != 0 || ::stat(F->GDALName.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev)
      RaiseWriteError(F->TargetName, "le fichier temporaire a été remplacé pendant l'écriture");
  }
  if (F->File) F->File->Commit();
  F->Committed = true;
}

// Copies the place on the Earth alone. The nodata value, height range and unit of geo are left
// behind: in the written file nodata is 0 when noDataZero asks for it, whatever the source used.
TKQGeoTIFFLayout KQGeoTIFFLayout(int32_t width, int32_t height, TKQGeoTIFFSamples samples, const TKQGeoReference* geo,
                                 bool noDataZero) {
  TKQGeoTIFFLayout l;
  l.Width = width;
  l.Height = height;
  l.Samples = samples;
  if (geo) {
    l.Geo.HasGeoTransform = geo->HasGeoTransform;
    l.Geo.GeoTransform = geo->GeoTransform;
    l.Geo.Projection = geo->Projection;
    l.Geo.Geographic = geo->Geographic;
  }
  l.HasNoData = noDataZero;
  l.NoData = 0;
  return l;
}

namespace {

// Feeds the picture to the writer in bands of 262144 / w rows, 262 for a width of 1000. Eight-bit
// layouts go through WritePixels; UInt16 takes the height plane, or the red channel when the
// picture has none. The caller still has to call Commit.
void SaveGeoTIFFTo(const TKQCustomBitmap& picture, TKQGeoTIFFWriter& writer) {
  const int32_t w = picture.Width(), h = picture.Height();
  const int32_t band = int32_t(std::max<int64_t>(1, (int64_t(1) << 18) / w));
  std::vector<uint16_t> grey16;
  std::vector<uint8_t> mask;
  const bool uint16 = writer.Layout().Samples == TKQGeoTIFFSamples::UInt16;
  for (int32_t y = 0; y < h; y += band) {
    const int32_t rows = std::min(band, h - y);
    if (!uint16) {
      writer.WritePixels(0, y, w, rows, picture.GetScanLine(y), w);
      continue;
    }
    mask.assign(size_t(w) * rows, 0);
    const uint16_t* samples = nullptr;
    if (picture.HasHeights16()) {
      samples = picture.HeightScanLine(y);
    } else {
      grey16.resize(size_t(w) * rows);
      for (int32_t r = 0; r < rows; ++r) {
        const TKQColor* p = picture.GetScanLine(y + r);
        // Spreads 0..255 over the full 16 bits: 255 * 257 = 65535 and 128 * 257 = 32896. The
        // reader's (h + 128) / 257 brings back the same grey.
        for (int32_t x = 0; x < w; ++x) grey16[size_t(r) * w + x] = uint16_t(p[x].Red * 257);
      }
      samples = grey16.data();
    }
    for (int32_t r = 0; r < rows; ++r) {
      const TKQColor* p = picture.GetScanLine(y + r);
      // Built in any case; WriteHeights16 uses it when the layout has a nodata value.
      for (int32_t x = 0; x < w; ++x) mask[size_t(r) * w + x] = p[x].Alpha == 0;
    }
    writer.WriteHeights16(0, y, w, rows, samples, w, mask.data(), w);
  }
}

// Chooses the sample type. Unless 16 bits are asked for, the pixels are searched until the first
// one with unequal channels: if there is none, one grey band is enough. Transparent pixels are
// compared like the others.
TKQGeoTIFFLayout LayoutFor(const TKQCustomBitmap& picture, bool heights16, bool noDataFromAlpha) {
  TKQGeoTIFFSamples samples = TKQGeoTIFFSamples::UInt16;
  if (!heights16) {
    bool grey = true;
    for (int32_t y = 0; y < picture.Height() && grey; ++y) {
      const TKQColor* p = picture.GetScanLine(y);
      for (int32_t x = 0; x < picture.Width(); ++x)
        if (p[x].Red != p[x].Green || p[x].Red != p[x].Blue) {
          grey = false;
          break;
        }
    }
    samples = grey ? TKQGeoTIFFSamples::Grey8 : TKQGeoTIFFSamples::RGB8;
  }
  return KQGeoTIFFLayout(picture.Width(), picture.Height(), samples, picture.GeoReference(), noDataFromAlpha);
}

} // namespace

// If a step throws, Commit is not reached and the writer's destructor drops the unfinished file.
void SaveGeoTIFF(const TKQCustomBitmap& picture, const std::string& fileName, bool heights16, bool noDataFromAlpha) {
  TKQGeoTIFFWriter writer(fileName, LayoutFor(picture, heights16, noDataFromAlpha));
  SaveGeoTIFFTo(picture, writer);
  writer.Commit();
}

// The stream receives nothing until the complete file has been built in memory.
void SaveGeoTIFF(const TKQCustomBitmap& picture, TStream& stream, bool heights16, bool noDataFromAlpha) {
  TKQGeoTIFFWriter writer(stream, LayoutFor(picture, heights16, noDataFromAlpha));
  SaveGeoTIFFTo(picture, writer);
  writer.Commit();
}

// ================================================================ the registry's class

namespace {

const char* const kGDALWarning = "Avertissement de GDAL : %s";

} // namespace

std::string KQGDALWarningText(const std::string& warning) { return Format(kGDALWarning, warning); }

namespace {

// Rows per band of a load's passes: about 1 MiB of samples.
// Rows read at a time: half a million pixels, or the whole picture when it is smaller (a band's
// buffers are allocated and cleared for each load).
int32_t RowsPerBand(int32_t width, int32_t height) {
  // 524288 / width: 524 rows for a width of 1000. A width above 524288 gives 0, raised to 1. The
  // upper bound is at least 1 because std::clamp requires its bounds in order.
  return int32_t(std::clamp<int64_t>((int64_t(1) << 19) / width, 1, std::max(height, 1)));
}

// What one in-memory copy of a stream costs at most: GDAL reads it whole.
constexpr int64_t kMaxStreamBytes = int64_t(1) << 30;

} // namespace

const TKQImageFileDescriptor& TKQBitmapGDALImage::Descriptor() {
  static const TKQImageFileDescriptor descriptor{
      .Name = "GDAL",
      .Desc = "Raster SIG (GeoTIFF, grille ASCII, SRTM, VRT…)",
      .FileMask = "*.tif; *.tiff; *.asc; *.hgt; *.dem; *.bil; *.flt; *.img; *.vrt; *.nc",
      .Extensions = {{"tif", "GeoTIFF / TIFF"},
                     {"tiff", "GeoTIFF / TIFF"},
                     {"asc", "ESRI ASCII Grid"},
                     {"hgt", "SRTM HGT"},
                     {"dem", "USGS DEM"},
                     {"bil", "ESRI BIL"},
                     {"flt", "ESRI Float Grid"},
                     {"img", "Erdas Imagine"},
                     {"vrt", "GDAL Virtual Raster"},
                     {"nc", "NetCDF"}}};
  return descriptor;
}

TKQBitmapGDALImage::~TKQBitmapGDALImage() = default;

std::string TKQBitmapGDALImage::GetImageInfo() {
  // The names are set by DescribeFrom, so there is an answer once the header has been read, and an
  // empty string before.
  if (FDriverName.empty()) return {};
  return Format("%s (%s), bande 1 : %s", FDriverDescription, FDriverName, FBandTypeName);
}

void TKQBitmapGDALImage::LoadFromStream(TStream& stream) {
  // A file opened by the data-file load: GDAL opens it again by its name, with its sidecars.
  if (auto* file = dynamic_cast<TFileStream*>(&stream); file && !file->FileName().empty()) {
    LoadFromGDALName(file->FileName());
    return;
  }
  // Counts from the current position, so a picture that follows other data in the stream is read
  // from where it begins.
  const int64_t size = stream.Size() - stream.Position();
  if (size <= 0) RaiseInvalidImageData(NoPictureDataRefusal());
  if (size > kMaxStreamBytes) RaiseInvalidImageData(Format("Flux de %lld octets trop grand pour GDAL", (long long)size));
  KQInitGDAL();
  const std::string name = NewMemoryFileName(".bin");
  {
    // The inner block frees this first copy before GDAL starts to decode, so the two copies exist
    // together just for the transfer.
    KQBuffer<uint8_t> bytes = KQAllocBuffer<uint8_t>(uint64_t(size));
    stream.ReadBuffer(bytes.get(), size);
    // GDAL takes the buffer over (and frees it with VSIFree): copy it into one of its own.
    auto* copy = static_cast<GByte*>(Api().VSIMalloc(size_t(size)));
    if (!copy) throw Exception("Out of Memory");
    std::memcpy(copy, bytes.get(), size_t(size));
    // TRUE hands the buffer to the in-memory file. Closing ends this handle alone; the file stays
    // under its name for GDAL to open, until it is unlinked.
    Api().VSIFCloseL(Api().VSIFileFromMemBuffer(name.c_str(), copy, vsi_l_offset(size), TRUE));
  }
  // Created before the load, so the in-memory file is deleted whether LoadFromGDALName returns or
  // throws. The raster is local to that method and is closed by then.
  struct TUnlink {
    std::string Name;
    ~TUnlink() { Api().VSIUnlink(Name.c_str()); }
  } unlink{name};
  LoadFromGDALName(name);
}

// Opens the raster, describes it, allocates the picture and fills it by one of four ways: heights
// of at most 16 bits, wider heights, plain UInt16, or byte bands as colours. A GDAL error while
// opening is raised as an invalid header, one while reading pixels as invalid data.
void TKQBitmapGDALImage::LoadFromGDALName(const std::string& gdalName) {
  std::unique_ptr<TKQGDALRaster> raster;
  try {
    raster = std::make_unique<TKQGDALRaster>(gdalName);
  } catch (const EKQGDALError& e) {
    RaiseInvalidImageHeader(e.what());
  }
  const int32_t w = raster->Width(), h = raster->Height();
  const uint64_t pixels = uint64_t(w) * uint64_t(h);
  // The bound from the data: at deflate's best ratio (1032:1), a byte of the file gives at most
  // 1032 samples of a byte, so 8256 pixels of a bit.
  const uint64_t dataPixels = MulSat(raster->FileBytes(), 8 * 1032);
  const bool heights = raster->HoldsHeights() || raster->BandTypeName() == "UInt16";
  // Pixels, the heights plane and a band's buffers together, before any of them is allocated.
  const uint64_t extra = (heights ? pixels * 2 : 0) + (uint64_t(RowsPerBand(w, h)) * uint64_t(w) * 8);
  // What the header tells, in place before the picture is asked for (a check of the header
  // alone stops there).
  ImageDescription().Init(w, h, heights ? 16 : 32);
  DescribeFrom(*raster);
  // For heights of 1000x1000 pixels, extra is 2000000 bytes for the plane and 524 * 1000 * 8 =
  // 4192000 for a band's buffers, 6192000 together.
  AllocatePicture(*this, TKQPictureRequest{uint64_t(w), uint64_t(h), dataPixels, extra});

  try {
    ResetProgress(w, h);
    OpenProgressSection(0, "");
    OpenProgressSection(100, kqimagestrconsts::rsloadingbitmapdata());
    const int32_t band = RowsPerBand(w, h);
    const float step = float(100.0 * band / double(h));
    // The comma operator allocates the plane first, because LoadHeights16 returns false without
    // one. When it returns false for wider samples, the plane is already there for the branch
    // below.
    if (raster->HoldsHeights() && (AllocateHeights16(), raster->LoadHeights16(*this))) {
      StepProgress(100, 0, 1, false);
    } else if (raster->HoldsHeights()) {
      for (int32_t y = 0; y < h; y += band) {
        // The first of these calls reads the whole of band 1 to find the range, so wider samples
        // are read twice.
        raster->ReadHeightPicture(0, y, w, std::min(band, h - y), *this, 0, y);
        StepProgress(step, 0, 1, false);
      }
    } else if (heights) {
      // UInt16 without georeferencing: the samples are the heights, as in a 16-bit PNG.
      AllocateHeights16();
      for (int32_t y = 0; y < h; y += band) {
        const int32_t rows = std::min(band, h - y);
        raster->ReadBand16(1, 0, y, w, rows, HeightScanLine(y), w);
        for (int32_t r = 0; r < rows; ++r) {
          const uint16_t* hs = HeightScanLine(y + r);
          TKQColor* dst = GetScanLine(y + r);
          for (int32_t x = 0; x < w; ++x) {
            const uint8_t g = uint8_t((hs[x] + 128u) / 257u);
            dst[x] = TKQColor{g, g, g, 255};
          }
        }
        StepProgress(step, 0, 1, false);
      }
    } else {
      // Byte bands as a picture: a palette, grey (and alpha), RGB (and alpha).
      const int32_t bands = raster->BandCount();
      const std::vector<TKQColor> palette = raster->BandColorName(1) == "Palette" ? raster->Palette() : std::vector<TKQColor>{};
      // One band is grey, two are grey and alpha, three are RGB, and from four on the fourth is
      // alpha. With a palette the other bands are ignored.
      const bool colour = bands >= 3 && palette.empty();
      const int32_t alphaBand = colour ? (bands >= 4 ? 4 : 0) : (bands >= 2 && palette.empty() ? 2 : 0);
      std::vector<uint8_t> samples(size_t(band) * size_t(w) * 4);
      for (int32_t y = 0; y < h; y += band) {
        const int32_t rows = std::min(band, h - y);
        const size_t plane = size_t(rows) * size_t(w);
        // The planes are spaced by the rows of this band, so a shorter last band is packed closer
        // in the same buffer.
        uint8_t* s[4] = {samples.data(), samples.data() + plane, samples.data() + 2 * plane, samples.data() + 3 * plane};
        raster->ReadBand8(1, 0, y, w, rows, s[0], w);
        if (colour) {
          raster->ReadBand8(2, 0, y, w, rows, s[1], w);
          raster->ReadBand8(3, 0, y, w, rows, s[2], w);
        }
        if (alphaBand) raster->ReadBand8(alphaBand, 0, y, w, rows, s[3], w);
        for (int32_t r = 0; r < rows; ++r) {
          TKQColor* dst = GetScanLine(y + r);
          const size_t o = size_t(r) * size_t(w);
          for (int32_t x = 0; x < w; ++x) {
            const uint8_t v = s[0][o + x];
            TKQColor c;
            // An index beyond the palette's end gives opaque black.
            if (!palette.empty()) c = v < palette.size() ? palette[v] : TKQColor{0, 0, 0, 255};
            else if (colour) c = TKQColor{s[2][o + x], s[1][o + x], v, 255};
            else c = TKQColor{v, v, v, 255};
            if (alphaBand) c.Alpha = s[3][o + x];
            dst[x] = c;
          }
        }
        StepProgress(step, 0, 1, false);
      }
    }
    CloseProgressSection(false);
    CloseProgressSection(true);
  } catch (const EKQGDALError& e) {
    RaiseInvalidImageData(e.what());
  }
  // Described a second time because reading the heights has set the raster's height range, which
  // was unknown before the picture was allocated.
  DescribeFrom(*raster);
  // Taken at the end, so that warnings from opening and from reading are both there. They are
  // noted on the picture and do not stop the load.
  for (const std::string& warning : raster->Warnings()) AddLoadError(KQGDALWarningText(warning));
  if (FDriverName == "AAIGrid" || FDriverName == "GRASSASCIIGrid") CheckTextGridValues(gdalName, uint64_t(w) * h);
}

// Copies the raster's names and place into the picture, adding the driver and sample type to the
// georeference. The old description is overwritten, so it may be called repeatedly.
void TKQBitmapGDALImage::DescribeFrom(const TKQGDALRaster& raster) {
  FDriverName = raster.DriverName();
  FDriverDescription = raster.DriverDescription();
  FBandTypeName = raster.BandTypeName();
  TKQGeoReference geo = raster.GeoReference();
  geo.Driver = raster.DriverName();
  geo.SampleType = raster.BandTypeName();
  SetGeoReference(geo);
}

// Counts the words after the header and compares them with the number of pixels. For "ncols 2",
// "nrows 2", "1 2" and "3" on four lines, the first two begin with a letter and are skipped; the
// count is 3 where 4 are expected, and a load error is added. Surplus values are not reported.
void TKQBitmapGDALImage::CheckTextGridValues(const std::string& gdalName, uint64_t expected) {
  // GDAL reads the values a cut text grid lacks as 0 without a word: count them. Header lines
  // begin with a keyword (a letter), the values' lines with a number.
  VSILFILE* f = Api().VSIFOpenL(gdalName.c_str(), "rb");
  if (!f) return;
  uint64_t values = 0;
  // These flags live outside the reading loop, so a number cut in two by the end of the buffer
  // still counts once.
  bool header = true, lineStart = true, inToken = false;
  char buffer[65536];
  for (size_t n; (n = Api().VSIFReadL(buffer, 1, sizeof buffer, f)) > 0;) {
    for (size_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
      if (space) {
        inToken = false;
        if (c == '\n') lineStart = true;
        continue;
      }
      // the header ends at the first line of values (a value such as "nan" may begin a later line)
      if (lineStart && header) header = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      lineStart = false;
      // Counted at the first character of a word; the characters after it find inToken set.
      if (!inToken && !header) ++values;
      inToken = true;
    }
  }
  Api().VSIFCloseL(f);
  if (values < expected)
    AddLoadError(Format("Grille ASCII incomplète : %llu valeurs sur %llu, les autres lues comme 0",
                        (unsigned long long)values, (unsigned long long)expected));
}

const TKQImageFileDescriptor& TKQBitmapGeoTIFFWriter::Descriptor() {
  static const TKQImageFileDescriptor descriptor{.Name = "GeoTIFF",
                                                 .Desc = "TIFF géoréférencé",
                                                 .FileMask = "*.tif; *.tiff",
                                                 .Capabilities = capWrite,
                                                 .Extensions = {{"tif", "GeoTIFF"}, {"tiff", "GeoTIFF"}}};
  return descriptor;
}

void TKQBitmapGeoTIFFWriter::SaveToFile(const std::string& fileName) {
  const TKQGeoReference* geo = GeoReference();
  // Transparency is written as nodata if the picture's georeference has a nodata value. That value
  // itself is not carried over: the file marks missing samples with 0.
  SaveGeoTIFF(*this, NormalizePathDelimiters(fileName), WriteOptions().Heights16, geo && geo->HasNoData);
}

void TKQBitmapGeoTIFFWriter::SaveToStream(TStream& stream) {
  const TKQGeoReference* geo = GeoReference();
  SaveGeoTIFF(*this, stream, WriteOptions().Heights16, geo && geo->HasNoData);
}

// ================================================================ mosaics

void KQBuildVRT(const std::vector<std::string>& sources, const std::string& vrt) {
  // Builds the mosaic under a hidden name and renames it when complete, so a reader of vrt does
  // not see half a file. The temporary name is in the target's own directory, which keeps the
  // rename within one file system and the relative source paths correct. For "m.vrt" and process
  // 42 it is ".m.vrt.relumina-42.vrt".
  KQInitGDAL();
  TGDALErrorScope errors;
  const std::filesystem::path target(vrt);
  // Composed as a format (GCC 12 warns wrongly about "." + a string here).
  const std::filesystem::path temporary =
      target.parent_path() / Format(".%s.relumina-%d.vrt", target.filename().string(), int(getpid()));
  std::vector<const char*> names;
  // The pointers lead into the strings of sources, which stay in place during the call.
  for (const std::string& s : sources) names.push_back(s.c_str());
  GDALBuildVRTOptions* options = Api().GDALBuildVRTOptionsNew(nullptr, nullptr);
  int usageError = 0;
  GDALDatasetH ds = Api().GDALBuildVRT(temporary.string().c_str(), int(names.size()), nullptr, names.data(), options,
                                 &usageError);
  Api().GDALBuildVRTOptionsFree(options);
  // GDAL writes the VRT's text when the dataset is closed, so errors are looked at after this line
  // and not before.
  if (ds) Api().GDALClose(ds);
  const bool closed = ds != nullptr;
  std::error_code ec;
  if (!closed || errors.Failed()) {
    // The error code is ignored, because the file may not exist and GDAL's failure is the one to
    // report.
    std::filesystem::remove(temporary, ec);
    throw EKQGDALError(Format("Mosaïque VRT impossible : %s", errors.Failure("GDAL n'a pas pu l'écrire").c_str()));
  }
  std::filesystem::rename(temporary, target, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    throw EKQGDALError(Format("Mosaïque VRT impossible : %s : %s", vrt.c_str(), SystemErrorText(ec.value()).c_str()));
  }
}
