#include "KQImageFileJPEG.h"
#include "KQImageLimits.h"
#include "KQJpegCoefficients.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <csetjmp>
#include <cstring>
#include <cstdio>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

// Grey and colour rows are delivered by libjpeg-turbo in the bitmap's own layout.
#ifndef JCS_EXTENSIONS
#error "libjpeg-turbo's extended colour spaces are needed (Debian: libjpeg62-turbo-dev)"
#endif

#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/Math.h"
#include "platform/Memory.h"
#include "platform/SystemError.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

const char* const kLoadError = "Erreur lors du chargement du fichier JPEG.\r\n";
const char* const kLoadErrorCode = "Erreur  : #%d";
const char* const kLoadErrorText = "Message : %s";
const char* const kLoadingImage = "Chargement de l'image";
const char* const kUnsupportedComponents = "Nombre de composantes de couleur non supporté : %d";
const char* const kTooManyScans = "Le fichier JPEG progressif compte plus de %d passes";
const char* const kScanBudget =
    "Les passes du fichier JPEG progressif demandent plus de travail que ses %lld octets ne le justifient (passe %d)";
const char* const kDecoderWarning = "Avertissement du décodeur JPEG : %s";
const char* const kDecoderErrorAfterRows = "Erreur du décodeur JPEG après la dernière ligne de l'image : %s";
const char* const kCoefficientFileNotCreated =
    "Le fichier temporaire des coefficients JPEG ne peut pas être créé dans %s : %s";
const char* const kCoefficientFileNotWritten =
    "Le fichier temporaire des coefficients JPEG (dans %s) ne peut pas être écrit : %s";
const char* const kCoefficientFileNotRead =
    "Le fichier temporaire des coefficients JPEG (dans %s) ne peut pas être lu : %s";

// A progressive file's scans each visit every block of their components, whatever few bytes they
// hold. What all of them may visit grows with the file: a block costs at least a bit in some scan,
// so even unusual scripts of a few dozen scans stay far below this many visits per byte.
constexpr uint64_t kScanVisitsPerByte = 64;
// Small files may take any script: this many visits take about a second.
constexpr uint64_t kScanVisitsFloor = uint64_t(1) << 25;
// Kinds of warning kept per load (one text each).
constexpr int kMaxWarningKinds = 16;

// What the standard stream source hands the decoder per refill.
constexpr size_t kRefillSize = 4096;

// What stopped libjpeg.
enum TKQJPEGFailure : uint8_t {
  jfNone = 0,
  jfLibrary = 1,      // libjpeg's fatal error; MessageCode tells which
  jfTooManyScans = 2, // the scan limit
  jfScanBudget = 3,   // the scans' work beyond what the file's size allows
};

// TKQColor's bytes in memory: blue, green, red, alpha.
static_assert(sizeof(TKQColor) == 4 && offsetof(TKQColor, Blue) == 0 && offsetof(TKQColor, Green) == 1 &&
              offsetof(TKQColor, Red) == 2 && offsetof(TKQColor, Alpha) == 3);

} // namespace

// The decompression object with the managers it points to; one per load. libjpeg's callbacks
// find it through client_data.
struct TKQJPEGDecoder {
  jpeg_decompress_struct Info{};
  jpeg_error_mgr ErrorManager{};
  jpeg_source_mgr Source{};
  jpeg_progress_mgr Progress{};
  // Where a fatal error goes: the frame of the libjpeg step that is running.
  std::jmp_buf Jump;
  TKQJPEGFailure Failure = jfNone;
  int MessageCode = 0;
  // The fatal message with its parameters, formatted by libjpeg.
  char MessageText[JMSG_LENGTH_MAX] = {};

  // Block visits of the scans seen so far, and what the file's size allows.
  uint64_t ScanWork = 0;
  uint64_t ScanBudget = 0;
  int ScanAtFailure = 0;

  // Warnings, once per message code, formatted when they happen (no allocation inside libjpeg).
  bool WarningSeen[256] = {};
  char Warnings[kMaxWarningKinds][JMSG_LENGTH_MAX] = {};
  int WarningCount = 0;

  // A large multi-scan picture's coefficients, in a temporary file (installed when needed).
  TKQJpegCoefficientFile Coefficients{TKQBitmapJPEGImage::DefaultCoefficientWindowBytes};

  // The memory copy the source reads from.
  const uint8_t* Data = nullptr;
  size_t DataSize = 0;
  size_t DataPosition = 0;
  bool StartOfFile = true;

  TKQJPEGDecoder() = default;
  TKQJPEGDecoder(const TKQJPEGDecoder&) = delete;
  TKQJPEGDecoder& operator=(const TKQJPEGDecoder&) = delete;
  // Also safe when creation never happened or failed: libjpeg then has no memory to release.
  ~TKQJPEGDecoder() { jpeg_destroy_decompress(&Info); }
};

void TKQJPEGDecoderDelete::operator()(TKQJPEGDecoder* decoder) const { std::default_delete<TKQJPEGDecoder>()(decoder); }

namespace {

TKQJPEGDecoder& DecoderOf(j_common_ptr info) { return *static_cast<TKQJPEGDecoder*>(info->client_data); }
TKQJPEGDecoder& DecoderOf(j_decompress_ptr info) { return *static_cast<TKQJPEGDecoder*>(info->client_data); }
TKQJpegCoefficientFile* CoefficientsOf(j_common_ptr info) { return &DecoderOf(info).Coefficients; }

// Leaves libjpeg for the frame of RunProtected. Only called while a protected step runs.
[[noreturn]] void Fail(TKQJPEGDecoder& d, TKQJPEGFailure failure) {
  d.Failure = failure;
  std::longjmp(d.Jump, 1);
}

void CheckScanCount(j_decompress_ptr info) {
  if (info->input_scan_number > TKQBitmapJPEGImage::MaxScanCount) Fail(DecoderOf(info), jfTooManyScans);
}

// A scan header has just been read: its number and its work are checked before its data is
// decoded.
void CountScan(j_decompress_ptr info) {
  CheckScanCount(info);
  TKQJPEGDecoder& d = DecoderOf(info);
  for (int i = 0; i < info->comps_in_scan; ++i) {
    const jpeg_component_info* c = info->cur_comp_info[i];
    if (c) d.ScanWork += uint64_t(c->width_in_blocks) * uint64_t(c->height_in_blocks);
  }
  if (d.ScanWork > d.ScanBudget) {
    d.ScanAtFailure = info->input_scan_number;
    Fail(d, jfScanBudget);
  }
}

// -------------------------------------------------------------- error manager

// libjpeg requires that this routine does not return.
void ErrorExit(j_common_ptr info) {
  TKQJPEGDecoder& d = DecoderOf(info);
  d.MessageCode = info->err->msg_code;
  info->err->format_message(info, d.MessageText);
  Fail(d, jfLibrary);
}
// Warnings (corrupt data, premature end, extraneous bytes) are kept, once per kind, for the load's
// problems; decoding goes on. Trace messages (level 0 and above) are not kept.
void EmitMessage(j_common_ptr info, int level) {
  if (level >= 0) return;
  ++info->err->num_warnings;
  TKQJPEGDecoder& d = DecoderOf(info);
  const int kind = info->err->msg_code & 0xFF;
  if (d.WarningSeen[kind] || d.WarningCount >= kMaxWarningKinds) return;
  d.WarningSeen[kind] = true;
  info->err->format_message(info, d.Warnings[d.WarningCount++]);
}
void OutputMessage(j_common_ptr) {}
void ResetErrorManager(j_common_ptr info) {
  info->err->num_warnings = 0;
  info->err->msg_code = 0;
}

// The manager every decompressor gets a copy of: our routines over libjpeg's message table.
const jpeg_error_mgr& ErrorManagerTemplate() {
  static const jpeg_error_mgr manager = [] {
    jpeg_error_mgr standard;
    jpeg_std_error(&standard);
    jpeg_error_mgr m{};
    m.error_exit = ErrorExit;
    m.emit_message = EmitMessage;
    m.output_message = OutputMessage;
    m.format_message = standard.format_message;
    m.reset_error_mgr = ResetErrorManager;
    m.jpeg_message_table = standard.jpeg_message_table;
    m.last_jpeg_message = standard.last_jpeg_message;
    return m;
  }();
  return manager;
}

// -------------------------------------------------------------- progress manager

// libjpeg calls it between pieces of work; it only enforces the scan limit.
void ProgressMonitor(j_common_ptr info) {
  if (info->is_decompressor) CheckScanCount(reinterpret_cast<j_decompress_ptr>(info));
}

// -------------------------------------------------------------- data source over the memory copy

void InitSource(j_decompress_ptr info) { DecoderOf(info).StartOfFile = true; }

boolean FillInputBuffer(j_decompress_ptr info) {
  static const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};
  TKQJPEGDecoder& d = DecoderOf(info);
  const size_t left = d.DataSize - d.DataPosition;
  if (left == 0) {
    if (d.StartOfFile) ERREXIT(info, JERR_INPUT_EMPTY);
    // A truncated file: libjpeg finishes the picture as if it had ended here.
    WARNMS(info, JWRN_JPEG_EOF);
    info->src->next_input_byte = kEndOfImage;
    info->src->bytes_in_buffer = 2;
  } else {
    const size_t n = std::min(left, kRefillSize);
    info->src->next_input_byte = d.Data + d.DataPosition;
    info->src->bytes_in_buffer = n;
    d.DataPosition += n;
  }
  d.StartOfFile = false;
  return TRUE;
}

// Skipping past the end leaves the source at the end: the next refill supplies the end marker.
void SkipInputData(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  jpeg_source_mgr& src = *info->src;
  size_t n = size_t(count);
  if (n <= src.bytes_in_buffer) {
    src.next_input_byte += n;
    src.bytes_in_buffer -= n;
    return;
  }
  n -= src.bytes_in_buffer;
  src.next_input_byte += src.bytes_in_buffer;
  src.bytes_in_buffer = 0;
  TKQJPEGDecoder& d = DecoderOf(info);
  d.DataPosition += std::min(n, d.DataSize - d.DataPosition);
}

void TermSource(j_decompress_ptr) {}

// -------------------------------------------------------------- protected steps

// Runs one step of libjpeg calls. A fatal error inside leaves libjpeg with longjmp back to this
// frame. Neither this frame nor the steps hold an object with a destructor while libjpeg runs,
// and this frame changes no local after setjmp, so the jump skips nothing that needed cleaning up.
template <typename Step>
[[gnu::noinline]] bool RunProtected(TKQJPEGDecoder& d, Step& step) {
  if (setjmp(d.Jump) != 0) return false;
  step();
  return true;
}

} // namespace

// ================================================================ pixel conversion

// Each pixel is built as one 32-bit value and stored once: byte-wise stores would make the
// conversion cost as much as the decoding.
static_assert(std::endian::native == std::endian::little, "TKQColor is stored as its 32-bit value");

void KQJPEGConvertGreyRow(const uint8_t* in, TKQColor* out, int32_t width) {
  const auto put = [in, out](int32_t x) {
    const uint32_t v = 0xFF000000u | uint32_t(in[x]) * 0x010101u;
    std::memcpy(out + x, &v, sizeof v);
  };
  int32_t x = 0;
#if defined(__SSE2__)
  // Streaming stores: the bitmap is written once and not read during decoding, so its rows need
  // not push libjpeg's working data out of the cache (which costs more than the writes).
  for (; x < width && (reinterpret_cast<uintptr_t>(out + x) & 15) != 0; ++x) put(x);
  if (x + 16 <= width) {
    const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
    for (; x + 16 <= width; x += 16) {
      const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
      const __m128i lo = _mm_unpacklo_epi8(g, g);
      const __m128i hi = _mm_unpackhi_epi8(g, g);
      __m128i* const dst = reinterpret_cast<__m128i*>(out + x);
      _mm_stream_si128(dst, _mm_or_si128(_mm_unpacklo_epi16(lo, lo), alpha));
      _mm_stream_si128(dst + 1, _mm_or_si128(_mm_unpackhi_epi16(lo, lo), alpha));
      _mm_stream_si128(dst + 2, _mm_or_si128(_mm_unpacklo_epi16(hi, hi), alpha));
      _mm_stream_si128(dst + 3, _mm_or_si128(_mm_unpackhi_epi16(hi, hi), alpha));
    }
    _mm_sfence();
  }
#endif
  for (; x < width; ++x) put(x);
}

void KQJPEGConvertCMYKRow(const uint8_t* in, TKQColor* out, int32_t width) {
  for (int32_t x = 0; x < width; ++x, in += 4) out[x] = KQJPEGColorFromCMYK(in[0], in[1], in[2], in[3]);
}

// ================================================================ reader

const TKQImageFileDescriptor& TKQBitmapJPEGImage::Descriptor() {
  static const TKQImageFileDescriptor descriptor{
      .Name = "JPEG", .Desc = " Joint Photographic Experts Group", .FileMask = "*.jpg;*.jpeg;*.jpe;*.jfif",
      .Version = "1.0", .FormatCode = 7,
      .Extensions = {{"jpg", "JPEG Graphics"}, {"jpeg", "JPEG Graphics"}, {"jpe", "JPEG Graphics"},
                     {"jfif", "JPEG Graphics"}}};
  return descriptor;
}

TKQBitmapJPEGImage::~TKQBitmapJPEGImage() = default;

std::string TKQBitmapJPEGImage::GetImageInfo() { return "Format de fichier : " + DataFormatDesc().Name() + "\r\n"; }

template <typename Step>
void TKQBitmapJPEGImage::Protected(Step&& step) {
  if (!RunProtected(*FDecoder, step)) RaiseDecoderFailure();
}

void TKQBitmapJPEGImage::RaiseDecoderFailure() {
  const TKQJPEGFailure failure = FDecoder->Failure;
  const int code = FDecoder->MessageCode;
  const std::string text = FDecoder->MessageText;
  const int scan = FDecoder->ScanAtFailure;
  const int64_t fileBytes = FMemoryCopySize;
  const int fileError = FDecoder->Coefficients.Error();
  const std::string fileFolder = FDecoder->Coefficients.Directory();
  Release();
  if (failure == jfTooManyScans) RaiseInvalidImageData(Format(kTooManyScans, MaxScanCount));
  if (failure == jfScanBudget) RaiseInvalidImageData(Format(kScanBudget, fileBytes, scan));
  // The temporary file of the coefficients failed: the system's reason, not the file's.
  if (failure == jfLibrary && fileError != 0) {
    const char* text = code == JERR_TFILE_CREATE ? kCoefficientFileNotCreated
                       : code == JERR_TFILE_WRITE ? kCoefficientFileNotWritten
                       : code == JERR_TFILE_READ  ? kCoefficientFileNotRead
                                                  : nullptr;
    if (text) RaiseInvalidImageData(Format(text, fileFolder, SystemErrorText(fileError)));
  }
  throw EInvalidImageFile(kLoadError + Format(kLoadErrorCode, code) + "\r\n" + Format(kLoadErrorText, text));
}

void TKQBitmapJPEGImage::Release() {
  FDecoder.reset();
  FMemoryCopy.reset();
  FMemoryCopySize = 0;
  FRowBuffer.reset();
  FRowPointers[0] = nullptr;
}

// ---------------------------------------------------------------- header pass

bool TKQBitmapJPEGImage::ValidateFormat() {
  // FF D8, the start-of-image marker, read as one little-endian word.
  if (DataStream()->ReadWord() != 0xD8FF) return false;
  return ReadImageProperties();
}

bool TKQBitmapJPEGImage::ReadImageProperties() {
  try {
    CopyToMemory();
    CreateDecompressor();
    ReadHeader();
    ChooseDecompressionParameters();
  } catch (...) {
    Release();
    throw;
  }
  return FMemoryCopySize > 0;
}

// libjpeg never waits for input: it decodes from a copy of the whole file.
void TKQBitmapJPEGImage::CopyToMemory() {
  TKQCustomBufferedStream& s = *DataStream();
  s.Seek(0, soBeginning);
  const int64_t size = std::max<int64_t>(s.Size(), 0);
  FMemoryCopy = KQAllocBuffer<uint8_t>(uint64_t(size));
  KQLog::Status("MemStream Size = " + std::to_string(size));
  KQLog::Status("Memory    Size = " + std::to_string(s.Size()));
  s.Seek(0, soBeginning);
  FMemoryCopySize = std::max<int64_t>(s.Read(FMemoryCopy.get(), size), 0);
}

void TKQBitmapJPEGImage::CreateDecompressor() {
  FDecoder.reset(std::make_unique<TKQJPEGDecoder>().release());
  TKQJPEGDecoder& d = *FDecoder;
  d.ErrorManager = ErrorManagerTemplate();
  d.Info.err = &d.ErrorManager;
  d.Info.client_data = &d;
  Protected([&] { jpeg_create_decompress(&d.Info); });

  d.Progress.progress_monitor = ProgressMonitor;
  d.Info.progress = &d.Progress;

  d.Data = FMemoryCopy.get();
  d.DataSize = size_t(FMemoryCopySize);
  d.Source.init_source = InitSource;
  d.Source.fill_input_buffer = FillInputBuffer;
  d.Source.skip_input_data = SkipInputData;
  d.Source.resync_to_restart = jpeg_resync_to_restart;
  d.Source.term_source = TermSource;
  d.Info.src = &d.Source;

  // libjpeg's own whole-picture buffers stay within what the guarded allocation would grant.
  const uint64_t ceiling = GuardedAllocationCeiling();
  const uint64_t limit = ceiling != 0 ? ceiling : AvailablePhysicalMemory();
  d.Info.mem->max_memory_to_use = long(std::min<uint64_t>(limit, uint64_t(LONG_MAX)));
}

void TKQBitmapJPEGImage::ReadHeader() {
  jpeg_decompress_struct& info = FDecoder->Info;
  Protected([&] { jpeg_read_header(&info, TRUE); });
  // libjpeg refuses sizes of 0 and above 65500.
  FImageWidth = int32_t(info.image_width);
  FImageHeight = int32_t(info.image_height);
  FGreyscale = info.jpeg_color_space == JCS_GRAYSCALE;
  Protected([&] { FMultiScan = jpeg_has_multiple_scans(&info) != FALSE; });

  // Other component counts leave libjpeg without a colour space to convert from.
  if (info.num_components != 1 && info.num_components != 3 && info.num_components != 4) {
    const int components = info.num_components;
    Release();
    RaiseInvalidImageHeader(Format(kUnsupportedComponents, components));
  }
  FRowLayout = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK ? jrlCMYK
               : FGreyscale                                                              ? jrlGrey
                                                                                         : jrlRGB;

  TKQRawImageDescription& desc = ImageDescription();
  desc.Init(FImageWidth, FImageHeight, 24);
  desc.SetFormat(cfRGB, 7);
  desc.SetHasAlpha(false);
}

void TKQBitmapJPEGImage::ChooseDecompressionParameters() {
  jpeg_decompress_struct& info = FDecoder->Info;
  info.scale_num = 1;
  if (FMaxScaleWidth > 0 && FMaxScaleHeight > 0 && (FImageWidth > FMaxScaleWidth || FImageHeight > FMaxScaleHeight)) {
    const int32_t a = RoundHalfEven(double(FImageWidth) / double(FMaxScaleWidth) - 0.5);
    const int32_t b = RoundHalfEven(double(FImageHeight) / double(FMaxScaleHeight) - 0.5);
    const int32_t n = std::min(a, b);
    FScaleShift = n > 7 ? 3 : n > 3 ? 2 : n > 1 ? 1 : 0;
  }
  info.scale_denom = 1u << FScaleShift;
  info.do_block_smoothing = FBlockSmoothing ? TRUE : FALSE;
  // Grey levels are decoded as they are: libjpeg's 256-colour quantisation would dither them
  // (ordered dithering moves some levels by one), and they are heights, not a picture.
  if (FGreyscale) info.out_color_space = JCS_GRAYSCALE;
  // Colour files come straight into the bitmap's rows as blue, green, red, 255: the red, green
  // and blue of each pixel, without a second pass over a 3-byte row.
  if (FRowLayout == jrlRGB) info.out_color_space = JCS_EXT_BGRA;
  if (FFastMode == 1) {
    info.dct_method = JDCT_IFAST;
    info.two_pass_quantize = FALSE;
    info.dither_mode = JDITHER_ORDERED;
  }
  if (FMultiScan) {
    info.enable_2pass_quant = info.two_pass_quantize;
    info.buffered_image = TRUE;
  }
}

// ---------------------------------------------------------------- data pass

void TKQBitmapJPEGImage::ReadData() {
  if (!FDecoder) return;
  try {
    StartDecompression();
    OpenLoadingProgress();
    ReadScans();
    FinishDecompression();
  } catch (...) {
    Release();
    throw;
  }
  for (int i = 0; i < FDecoder->WarningCount; ++i) AddLoadError(Format(kDecoderWarning, FDecoder->Warnings[i]));
  Release();
  CloseProgressSection(false);
  CloseProgressSection(true);
}

void TKQBitmapJPEGImage::StartDecompression() {
  jpeg_decompress_struct& info = FDecoder->Info;
  Protected([&] { jpeg_calc_output_dimensions(&info); });
  const int components = FRowLayout == jrlGrey ? 1 : 4;
  if (info.output_components != components)
    RaiseInvalidImageHeader(Format(kUnsupportedComponents, info.output_components));
  // Sizes first: neither libjpeg's buffers nor ours are allocated for a picture that cannot be held.
  // The coded size decides libjpeg's work and what the data must be able to make, whatever the
  // scale of the output.
  const uint64_t dataPixels = KQDataBound::Jpeg(uint64_t(FMemoryCopySize));
  const std::string refusal = PictureRequestRefusal({info.image_width, info.image_height, dataPixels});
  if (!refusal.empty()) RaiseInvalidImageData(refusal);
  CheckPictureMemory({info.output_width, info.output_height, dataPixels, CoefficientMemory()});
  StopIfHeaderCheckOnly();

  if (CoefficientsOnFile()) {
    FDecoder->Coefficients.SetWindowBytes(FCoefficientWindowBytes);
    FDecoder->Coefficients.Install<CoefficientsOf>(reinterpret_cast<j_common_ptr>(&info));
  }
  Protected([&] { jpeg_start_decompress(&info); });
  FImageWidth = int32_t(info.output_width);
  FImageHeight = int32_t(info.output_height);
  if (FRowLayout != jrlRGB) FRowBuffer = KQAllocBuffer<uint8_t>(uint64_t(FImageWidth) * uint64_t(components));
  // 1 to 65500 in each direction, which SetSize keeps as it is.
  AllocatePicture(FImageWidth, FImageHeight, dataPixels);
}

void TKQBitmapJPEGImage::OpenLoadingProgress() {
  ResetProgress(FImageWidth, FImageHeight);
  OpenProgressSection(0, "");
  FProgressStep = 100.0f / float(Height());
  OpenProgressSection(100, kLoadingImage);
}

void TKQBitmapJPEGImage::ReadScans() {
  jpeg_decompress_struct& info = FDecoder->Info;
  FRowsComplete = false;
  if (!FMultiScan) {
    Protected([&] { FRowsComplete = ReadRows(); });
    return;
  }
  // Buffered-image mode. The whole file is in memory, so the first round of input reaches the end
  // of the image and one output pass of the final scan produces the picture.
  FDecoder->ScanBudget = std::max(kScanVisitsFloor, uint64_t(FMemoryCopySize) * kScanVisitsPerByte);
  // The first scan's header came with the file's header.
  Protected([&] { CountScan(&info); });
  Protected([&] {
    bool shown = false;   // an output pass has been started
    bool passOpen = false;
    for (;;) {
      int status;
      do {
        status = jpeg_consume_input(&info);
        if (status == JPEG_REACHED_SOS) CountScan(&info);
      } while (status != JPEG_SUSPENDED && status != JPEG_REACHED_EOI);
      if (!passOpen) {
        int scan = info.input_scan_number;
        if (!shown && scan > 1 && !jpeg_input_complete(&info)) --scan;
        if (!jpeg_start_output(&info, scan)) return;
        shown = passOpen = true;
        FRowsComplete = false;
      }
      if (!ReadRows()) return;
      if (!jpeg_finish_output(&info)) return;
      passOpen = false;
      FRowsComplete = true;
      if (jpeg_input_complete(&info) && info.input_scan_number == info.output_scan_number) return;
      // No more input can arrive from a memory copy.
      if (status == JPEG_SUSPENDED) return;
    }
  });
}

// libjpeg reads what follows the last scanline (the markers up to the end of the image) only when
// the decompression is finished, and some damage shows only there ("extraneous bytes before marker
// 0xd9", a missing end marker): its warnings are collected like the others. A fatal error there
// comes after every row is out, so it is listed instead of refusing the picture.
void TKQBitmapJPEGImage::FinishDecompression() {
  if (!FRowsComplete) return;
  jpeg_decompress_struct& info = FDecoder->Info;
  auto finish = [&] { jpeg_finish_decompress(&info); };
  if (!RunProtected(*FDecoder, finish)) AddLoadError(Format(kDecoderErrorAfterRows, FDecoder->MessageText));
}

// One row of the current output pass at a time, into the bitmap from its first row: colour rows
// straight into the bitmap's row, grey and CMYK ones through the row buffer. The bitmap has the
// output size, so a row of libjpeg is exactly a row of the bitmap.
bool TKQBitmapJPEGImage::ReadRows() {
  jpeg_decompress_struct& info = FDecoder->Info;
  int32_t row = 0;
  while (info.output_scanline < info.output_height && row <= MaxHeight()) {
    TKQColor* const target = GetScanLine(row);
    FRowPointers[0] = FRowLayout == jrlRGB ? reinterpret_cast<uint8_t*>(target) : FRowBuffer.get();
    if (jpeg_read_scanlines(&info, FRowPointers, 1) != 1) return false;
    if (FRowLayout == jrlGrey) KQJPEGConvertGreyRow(FRowBuffer.get(), target, Width());
    if (FRowLayout == jrlCMYK) KQJPEGConvertCMYKRow(FRowBuffer.get(), target, Width());
    ++row;
    StepProgress(FProgressStep, 0, 1, false);
  }
  return info.output_scanline == info.output_height;
}

bool TKQBitmapJPEGImage::CoefficientsOnFile() const {
  return FDecoder && FMultiScan && KQJpegCoefficientBytes(FDecoder->Info) > FCoefficientFileThreshold &&
         !KQJpegCoefficientFolder().empty();
}

uint64_t TKQBitmapJPEGImage::CoefficientMemory() const {
  if (!FDecoder || !FMultiScan) return 0;
  return CoefficientsOnFile() ? KQJpegCoefficientWindowBytes(FDecoder->Info, FCoefficientWindowBytes)
                              : KQJpegCoefficientBytes(FDecoder->Info);
}

uint64_t TKQBitmapJPEGImage::LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const {
  const uint64_t need = KQAddSat(TKQCustomImageFileIO::LoadMemoryNeed(fileName, fileSize), fileSize);
  if (!FDecoder) return need;
  // libjpeg's row buffers (a few block rows of every component) and, for a multi-scan file, the
  // coefficients of the whole picture or their windows.
  const jpeg_decompress_struct& info = FDecoder->Info;
  const uint64_t rowBuffers = uint64_t(info.image_width) * uint64_t(std::max(info.num_components, 1)) * 64;
  return KQAddSat(KQAddSat(need, rowBuffers), CoefficientMemory());
}
