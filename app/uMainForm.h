#pragma once
// The main window: open a heightmap, set the lighting, generate the lightmap, look at both side by
// side, save the result.
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KQBitmap.h"
#include "KQImageFileRAW.h"
#include "LightMap.h"
#include "KQStopWatch.h"
#include "PictureViewer.h"

namespace Ui {
class TMainForm;
}
class TPaintPanel;

class QSettings;
class QTimer;

// A picture format the open dialog offers: its name and its extensions, without the dot.
struct TPictureFormat {
  std::string Name;
  std::vector<std::string> Extensions;
};

// The open dialog's filter: every picture format at once, then each format, then all files.
// Each extension is offered in lower and upper case (names are matched case-sensitively here).
QString BuildOpenPictureFilter(const std::vector<TPictureFormat>& formats);
// The name proposed for saving the lightmap of a picture: its folder, its name without the
// extension, "_lightmap.bmp"; "lightmap.bmp" when no picture was opened.
std::string ProposedLightMapFileName(const std::string& sourceFileName);
// The same for its normal map: "_normals.png"; "normals.png" when no picture was opened.
std::string ProposedNormalMapFileName(const std::string& sourceFileName);
// The save dialog's choices: BMP first (the default), then every other writer of the registry.
extern const char* const kSaveFilterBmp; // "Windows Bitmaps (*.bmp)", the default
extern const char* const kSaveFilterPng; // "Images PNG (*.png)"
// One writable format: its filter in the save dialog and the extensions its writer takes.
struct TSaveFormat {
  QString Filter;
  std::vector<std::string> Extensions;
};
// The formats the registry's writers take, one per writer, BMP first; GeoTIFF only when asked (the
// lightmap of a georeferenced map).
std::vector<TSaveFormat> SaveFormats(bool withGeoTIFF = false);
// The refusal of a name whose extension no writer takes: "Format de fichier JPG non supporté en
// écriture : choisissez BMP, PNG, PGM ou PPM." (the writers' first extensions, in upper case).
std::string UnwritableFormatMessage(const std::string& extension, const std::vector<TSaveFormat>& formats);
// The writer a lightmap is written with: the name's extension when a writer takes it; with no
// extension the chosen filter's format, its extension added except for BMP (so a name without
// extension still gets BMP). "bmp" stands for the platform bitmap's BMP. An extension no writer
// takes raises Exception with UnwritableFormatMessage, before anything is written.
std::string ChooseLightMapWriter(std::string& fileName, const QString& nameFilter,
                                 const std::vector<TSaveFormat>& formats);

// What the user chose in the save dialog.
struct TSaveChoice {
  std::string FileName;
  QString NameFilter;
};

// The status line's text for an open picture: its size and the precision of its heights, or for a
// map in true units its height range, and for a georeferenced one its pixel size.
QString PictureStatus(const TKQCustomBitmap& picture);

// What the RAW layout dialog is told and answers: a RAW file whose size makes no square picture.
struct TRawLayoutQuestion {
  std::string FileName;
  uint64_t FileSize = 0;
  // The layout last chosen for a file of this size, else the most square one the size allows.
  TKQRAWLayout Proposed;
};
// The most square width × height (width >= height) of `samples` 16-bit samples; 0 × 0 when none.
TKQRAWLayout SquarestRawLayout(uint64_t samples);

// Where the window keeps its settings between runs (the user's configuration folder).
std::unique_ptr<QSettings> OpenWindowSettings();
// What Save says when there is no lightmap of the current picture.
extern const char* const kNoLightMapToSave;

class TMainForm : public QWidget {
  Q_OBJECT
public:
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  // What the window asks of the outside world, replaceable so that tests need no person.
  // The defaults are the platform's dialogs and message box. File names are the system's bytes.
  // Open: the file to open, empty when cancelled.
  std::function<std::optional<std::string>(const QString& filter)> OpenPictureDialog;
  // Save: the file to write and the filter chosen (filters separated by ";;", the first one selected),
  // empty when cancelled.
  std::function<std::optional<TSaveChoice>(const std::string& proposedFileName, const QString& filters,
                                           const QString& defaultSuffix)>
      SavePictureDialog;
  // Shows an error message; the window stays usable afterwards.
  std::function<void(const std::string& message)> ShowMessage;
  // The picture formats that can be opened.
  std::function<std::vector<TPictureFormat>()> PictureFormats;
  // The name to keep the current lighting under, starting from a proposal; empty when cancelled.
  std::function<std::optional<QString>(const QString& proposed)> PresetNameDialog;
  // The layout of a RAW file that is not square: width, height, byte order; empty when cancelled.
  std::function<std::optional<TKQRAWLayout>(const TRawLayoutQuestion& question)> RawLayoutDialog;

  // Event handlers. Each one catches what it raises and shows the message.
  void FormShow();
  void btnOpenImgClick();
  void btnGenerateClick();
  void pnlViewSrcPaint();
  void pnlViewDestPaint();
  void btnSaveImgClick();
  // Writes the normal map of the open picture (the relief height and the green's sense of the
  // window) to a file the user names.
  void btnSaveNormalsClick();
  void btnDefaultsClick();
  // The preset chosen in "Préréglage :" is applied to the lighting controls (the user may change
  // any of them afterwards); the user's own are kept in the settings under their names.
  void cmbPresetChange();
  void btnSavePresetClick();
  void btnDeletePresetClick();
  // The sun's azimuth and elevation for the date, time and place of the fields beside it.
  void btnSunFromTimeClick();
  void cmbModelChange();
  void chkKeepAspectClick();
  void pnlViewSrcDblClick();
  void pnlViewDestDblClick();
  // Any lighting setting changed: with "Aperçu immédiat", one generation on the next event-loop
  // turn, however many settings changed meanwhile.
  void LightingSettingChange();
  void FormCloseQuery(bool& canClose);
  void FormClose();

  // The generation with its frame, prepared on the interface thread (the settings read, the bar
  // set); the work it returns runs the computation (timed), the optional blur and the result's view
  // off the interface thread. The model, the blend rule and the sun's settings are read from the
  // window.
  std::function<void()> GenerateLightMap(const TKQBitmap& source, TKQBitmap& result, uint8_t shadow, float angle,
                                         float rayMaxHeight, float hMax, TKQColor light);

  // What btnOpenImgClick does once a file is chosen; dropped files open the same way. The file is
  // read off the interface thread; the window shows it once read.
  void OpenPicture(const std::string& fileName);

  // Opening, generating and saving run off the interface thread, one at a time: a request made
  // while one runs waits for its turn (several generations waiting make one, with the settings of
  // when it starts; a generation asked while another runs with nothing behind it stops that one,
  // as closing the window does). Busy: one runs or waits.
  bool Busy() const { return FRunning || !FJobs.empty(); }
  // Turns the event loop until nothing runs or waits.
  void WaitUntilIdle();
  // Opens the file once the event loop runs (the file named on the command line); errors are shown
  // as for the button.
  void OpenAtStart(const std::string& fileName);

  // The bitmaps the window owns; nullptr before the window is first shown and after it closes.
  TKQBitmap* SourceBitmap() const { return FSourceBitmap.get(); }
  TKQBitmap* ResultBitmap() const { return FResultBitmap.get(); }
  TKQBitmap* SourceView() const { return FSourceView.get(); }
  TKQBitmap* ResultView() const { return FResultView.get(); }
  // Times the generation; nullptr before the window is first shown and after it closes.
  TKQStopWatch* StopWatch() const { return FStopWatch.get(); }
  // The file the source was last opened from; empty before the first successful open.
  const std::string& SourceFileName() const { return FSourceFileName; }
  // Whether ResultBitmap holds the lightmap of the current source (not after an open, a failed
  // generation or before the first one).
  bool HasLightMap() const { return FHasLightMap; }
  // Whether "Soleil" is the chosen model.
  bool SunModel() const;
  // The relief height the lighting takes: the field's, or the exact relief of a map in true units
  // while the field still shows it rounded.
  float ReliefHeight() const;
  // The folders the open and save dialogs start in; empty until one was used.
  const std::string& OpenFolder() const { return FOpenFolder; }
  const std::string& SaveFolder() const { return FSaveFolder; }
  // The full-resolution windows of the views, while they are open.
  TPictureViewer* SourceViewer() const { return FSourceViewer; }
  TPictureViewer* ResultViewer() const { return FResultViewer; }

signals:
  // After each successful generation (the caption then shows its time).
  void LightMapGenerated();
  // After each piece of work off the interface thread, once its result is shown.
  void WorkDone();

protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

private:
  // Runs a handler's body; an exception shows its message (later, when deferred: from a paint
  // or a show event nothing modal may open).
  void Protect(const std::function<void()>& body);
  void ProtectDeferred(const std::function<void()>& body, std::string* lastReported);
  void Report(const std::string& message);
  void FitCaptions();
  // The controls that mean something for one model only.
  std::vector<QWidget*> SunOnlyControls() const;
  std::vector<QWidget*> EdgeOnlyControls() const;
  // The settings kept between runs and restored by btnDefaultsClick.
  std::vector<std::pair<QString, QWidget*>> LightingControls() const;
  std::vector<std::pair<QString, QWidget*>> OptionControls() const;
  void LoadSettings();
  void SaveSettings();
  // Fills "Préréglage :": the library's presets, then the user's, the one with that key chosen.
  void FillPresets(const QString& selectKey);
  void ApplyLightMapSettings(const LightMapSettings& settings);
  void ShowViewer(QPointer<TPictureViewer>& viewer, const QString& what, const TKQBitmap* picture);

  // A piece of work off the interface thread. Start runs on the interface thread when its turn
  // comes and returns the work (nothing: the piece is over); Done runs there once the work has
  // ended, with the message of what it raised.
  struct TJob {
    std::function<std::function<void()>()> Start;
    std::function<void(const std::optional<std::string>& error)> Done;
    bool Generation = false;
  };
  void Enqueue(TJob job);
  void StartNextJob();
  void JobEnded(uint64_t serial);
  // Waits for the running work and shows its end (Done), on the interface thread.
  void FinishRunningJob();
  // A reader's or writer's progress (percent) for the bar, from the work's thread.
  TKQProgressEvent PercentToBar();
  // The view of a picture for a panel (its display copy): reduced by area averaging when the
  // picture is larger than the panel, else stretched.
  void MakeView(const TKQBitmap& picture, TKQBitmap& view, int32_t panelWidth, int32_t panelHeight, bool keepAspect);
  // The layout to read a RAW file with: the default (a square) when its size makes one, else the
  // user's answer (remembered per file size); empty when the user cancels.
  std::optional<TKQRAWLayout> RawLayoutFor(const std::string& fileName);
  // The save dialog, from a proposed name (in the last save's folder): the file and its writer, or
  // nothing when cancelled; a name no writer takes raises the refusal.
  std::optional<std::pair<std::string, std::string>> AskSaveFile(const std::string& proposedFileName);

  // The library's pieces the window works with, each used in one place only.
  std::unique_ptr<TKQBitmap> CreateBitmap(int32_t width, int32_t height);
  // A new bitmap holding the picture; the problems the reader reported without failing go to
  // `loadErrors`.
  std::unique_ptr<TKQBitmap> LoadPicture(const std::string& fileName, std::vector<std::string>& loadErrors);
  void CreateStopWatch();
  void FreeStopWatch();
  void StartStopWatch();
  void StopStopWatch();
  void ShowElapsedTime();
  void BlurResult(TKQBitmap& result, int32_t radius);
  // Draws the picture's view, made again first when it is not the view of this picture at the
  // panel's size (unless the picture is being worked on: then the view as it is).
  void DrawView(const TKQBitmap& bitmap, TKQBitmap& view, TPaintPanel& panel, uint64_t pictureVersion,
                uint64_t& viewVersion, bool pictureInUse);
  void SaveResult(TKQBitmap& result, const std::string& fileName, const std::string& writer);

  std::unique_ptr<Ui::TMainForm> FUi;
  std::unique_ptr<TKQBitmap> FSourceView;
  std::unique_ptr<TKQBitmap> FResultView;
  std::unique_ptr<TKQBitmap> FSourceBitmap;
  std::unique_ptr<TKQBitmap> FResultBitmap;
  // The result's next view, made by the running generation.
  std::unique_ptr<TKQBitmap> FNextResultView;
  std::unique_ptr<TKQStopWatch> FStopWatch;
  std::string FSourceFileName;
  // The exact relief of the source's heights in true units (0: none) and the field's rounded value.
  float FTerrainRelief = 0;
  double FTerrainReliefShown = 0;
  std::string FOpenFolder;
  std::string FSaveFolder;
  bool FCreated = false;
  bool FHasLightMap = false;
  bool FPreviewPending = false;
  // Each lighting control's value as the form description sets it.
  std::vector<std::pair<QWidget*, QVariant>> FDefaults;
  QPointer<TPictureViewer> FSourceViewer;
  QPointer<TPictureViewer> FResultViewer;
  // The last paint error each view reported, so a paint that keeps failing reports once.
  std::string FSourcePaintError;
  std::string FResultPaintError;

  // Each picture's version (changed with every new picture or lightmap) and the version, panel
  // size and proportions option its view was made for.
  uint64_t FSourceVersion = 1;
  uint64_t FResultVersion = 1;
  uint64_t FSourceViewVersion = 0;
  uint64_t FResultViewVersion = 0;

  std::deque<TJob> FJobs;
  TJob FRunningJob;
  bool FRunning = false;
  // Whether the running work writes the result (a generation) or lends it (a save).
  bool FResultInUse = false;
  std::thread FWorker;
  uint64_t FJobSerial = 0;
  std::optional<std::string> FWorkError;
  // Set to stop the running generation; whether it stopped so.
  std::atomic<bool> FCancel{false};
  bool FWorkCancelled = false;
  // The running work's progress, shown by the bar at each frame.
  std::atomic<int> FProgress{0};
  QTimer* FProgressTimer = nullptr;
};
