#include "uMainForm.h"

#include <QAbstractSpinBox>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QDir>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMimeDatabase>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTranslator>
#include <QWheelEvent>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CastLightRays.h"
#include "ColorButton.h"
#include "ProgressBar.h"
#include "KQImageFileIO.h"
#include "KQSunPosition.h"
#include "LightMapPresets.h"
#include "NormalMap.h"
#include "PaintPanel.h"
#include "PictureViewer.h"
#include "SunLight.h"
#include "Translations.h"
#include "RawLayoutDialog.h"
#include "ViewReduction.h"

namespace {

// A form that never waits for a person: every dialog is answered by the test, every message kept.
// Forgets every stored setting, so that a form starts from the form description's defaults.
struct TClearedSettings {
  // The settings object is a temporary: it is destroyed at the end of the statement, and a
  // QSettings writes its pending changes when destroyed. The store is therefore empty before
  // anything else is built.
  TClearedSettings() { OpenWindowSettings()->clear(); }
};

struct TestForm {
  // Declared before Form because members are built in declaration order: the store must be empty
  // before the window reads it.
  TClearedSettings Cleared;
  TMainForm Form;
  std::vector<std::string> Messages;
  std::vector<QString> OpenFilters;
  // An empty optional plays a cancelled dialog. A value stays in place after use, so each later
  // click on the open button gets the same file until the test changes it.
  std::optional<std::string> OpenAnswer;
  struct SaveCall {
    std::string Proposed;
    QString Filter;
    QString Suffix;
  };
  // Calls are recorded before the answer is looked at, so a cancelled save dialog is counted too.
  std::vector<SaveCall> SaveCalls;
  std::optional<std::string> SaveAnswer;
  // Only used when SaveAnswer holds a name; it plays the filter the user left selected in the
  // dialog.
  QString SaveFilterAnswer = QStringLiteral("Windows Bitmaps (*.bmp)");

  TestForm() {
    Form.ShowMessage = [this](const std::string& m) { Messages.push_back(m); };
    Form.OpenPictureDialog = [this](const QString& filter) {
      OpenFilters.push_back(filter);
      return OpenAnswer;
    };
    Form.SavePictureDialog = [this](const std::string& proposed, const QString& filter, const QString& suffix) {
      SaveCalls.push_back({proposed, filter, suffix});
      if (!SaveAnswer) return std::optional<TSaveChoice>();
      return std::optional<TSaveChoice>(TSaveChoice{*SaveAnswer, SaveFilterAnswer});
    };
    Form.PresetNameDialog = [this](const QString&) -> std::optional<QString> {
      Messages.push_back("unexpected preset name dialog");
      return std::nullopt;
    };
    for (const char* name : {"btnLightColor", "btnSkyLight"})
      Find<TColorButton>(name)->ChooseColor = [this](const QColor&) -> std::optional<QColor> {
        Messages.push_back("unexpected colour dialog");
        return std::nullopt;
      };
  }

  bool Show() {
    Form.show();
    return QTest::qWaitForWindowExposed(&Form);
  }
  template <typename T = QWidget>
  T* Find(const char* name) const {
    return Form.findChild<T*>(QString::fromLatin1(name));
  }
  QPushButton* Button(const char* name) const { return Find<QPushButton>(name); }
  // Clicks the button and waits for the work it asked (opening, generating, saving run off the
  // interface thread).
  void Click(const char* name) {
    Button(name)->click();
    Form.WaitUntilIdle();
  }
  TColorButton* ColorButton() const { return Find<TColorButton>("btnLightColor"); }
};

// Compares the raw bytes, alpha included. The sizes are compared first, which also keeps memcmp
// inside both buffers.
bool SamePixels(const TKQCustomBitmap& a, const TKQCustomBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  return std::memcmp(a.Pixels(), b.Pixels(), size_t(a.Size())) == 0;
}

// Takes a snapshot of a bitmap that the next generation will overwrite. SetSize comes first so
// that the target's buffer is as large as the source's, whatever size it was built with.
void CopyPixels(const TKQCustomBitmap& from, TKQCustomBitmap& to) {
  to.SetSize(from.Width(), from.Height());
  std::memcpy(to.Pixels(), from.Pixels(), size_t(from.Size()));
}

// A relief with slopes and cliffs in red, so that every setting changes the lightmap.
void FillRelief(TKQCustomBitmap& b) {
  for (int32_t y = 0; y < b.Height(); ++y) {
    TKQColor* row = b.GetScanLine(y);
    for (int32_t x = 0; x < b.Width(); ++x) {
      // Row 0 climbs by 5 per pixel up to 90 at x = 18 (18 * 7 = 126, below 128), then jumps at x
      // = 19 (133) to 255 - 19 = 236: a slope, then a cliff. The first branch gives 0 to 199 and
      // the second 96 to 255, so red fits its byte without wrapping.
      const int red = (x * 7 + y * 3) % 256 < 128 ? (x * 5 + y) % 200 : 255 - (x + 2 * y) % 160;
      row[x] = TKQColor::Create(uint8_t(red), uint8_t(x), uint8_t(y), 255);
    }
  }
}

// A picture written by Qt's own encoder, with a different colour in every pixel.
QImage WriteTestPicture(const QString& path, int w, int h) {
  // The colours are distinct for pictures up to 256 × 256: 5 is odd, so y * 5 modulo 256 tells the
  // rows apart, and x * 5 + y tells the pixels of one row apart. RGB32 has no transparency, which
  // fits the opaque alpha that SamePixels asks for.
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb((x * 5 + y) % 256, (y * 5) % 256, (x * 3 + y * 7) % 256));
  image.save(path, "BMP");
  // The caller gets the picture as drawn, not as read back from the file, so a comparison with it
  // tests the reading.
  return image;
}

// Goes pixel by pixel because the two classes need not lay out their rows alike. QColor's
// comparison includes alpha, so the image has to be opaque as well as the bitmap.
bool SamePixels(const TKQCustomBitmap& b, const QImage& image) {
  if (b.Width() != image.width() || b.Height() != image.height()) return false;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const TKQColor c = b.GetPixel(x, y);
      if (QColor(c.Red, c.Green, c.Blue) != image.pixelColor(x, y) || c.Alpha != 255) return false;
    }
  return true;
}

// A reader for a test extension that gives a 3 × 2 picture and reports two problems, as readers
// do with the damage they could work around.
class TDamagedTestImage : public TKQCustomImageFileIO {
public:
  using TKQCustomImageFileIO::TKQCustomImageFileIO;
  static const TKQImageFileIOClass& ClassType() {
    // A function's static is built once, at the first call, so registering and unregistering the
    // reader refer to the same object.
    static const auto type = TKQImageFileIOClass::Make<TDamagedTestImage>(TKQCustomImageFileIO::ClassType());
    return type;
  }
  // Reads nothing from the stream, so an empty file is enough for the test. The pixels are in
  // place before the problems are reported, so the picture is already whole at that point.
  void ReadData() override {
    SetSize(3, 2);
    Clear(TKQColor::Create(10, 20, 30));
    AddLoadError("Palette incomplète");
    AddLoadError("Données tronquées");
    ReportLoadErrors();
  }
};

// A reader for a test extension that reports 40 % and then waits until the test lets it go on:
// a load that lasts as long as the test needs. Gives a 3 × 2 picture.
class TWaitingTestImage : public TKQCustomImageFileIO {
public:
  using TKQCustomImageFileIO::TKQCustomImageFileIO;
  static std::atomic<bool> Started;
  static std::atomic<bool> Released;
  static const TKQImageFileIOClass& ClassType() {
    static const auto type = TKQImageFileIOClass::Make<TWaitingTestImage>(TKQCustomImageFileIO::ClassType());
    return type;
  }
  void ReadData() override {
    ResetProgress(3, 2);
    OpenProgressSection(100, "test");
    StepProgress(40, 0, 0, false);
    Started = true;
    while (!Released) QThread::msleep(1);
    SetSize(3, 2);
    Clear(TKQColor::Create(200, 20, 30));
    CloseProgressSection(false);
  }
};
std::atomic<bool> TWaitingTestImage::Started{false};
std::atomic<bool> TWaitingTestImage::Released{false};

// 1-pixel stripes, black and white in turn from the left: sampling shows black or white, the mean
// of any even run of columns is 127.5.
QImage WriteStripes(const QString& path, int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
  image.save(path, "BMP");
  return image;
}

// The largest distance of a grey level of the picture from 127.5, inside `area`.
double FarthestFromMidGrey(const QImage& shot, const QRect& area) {
  double worst = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      for (int v : {c.red(), c.green(), c.blue()}) worst = std::max(worst, std::abs(v - 127.5));
    }
  return worst;
}

// The caption's time in milliseconds ("Temps : 0,712000000000 ms" under a French locale).
double CaptionMilliseconds(const QString& caption) {
  QString number = caption;
  number.remove(QStringLiteral("Temps : ")).remove(QStringLiteral(" ms")).replace(',', '.');
  bool ok = false;
  const double ms = number.toDouble(&ok);
  return ok ? ms : -1;
}

// Counts the paint events a widget receives.
class TPaintCounter : public QObject {
public:
  int Paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++Paints;
    // Returning false lets the event go on to the widget, so that counting does not change what is
    // painted.
    return false;
  }
};

// Encodes the name in the bytes the file system uses, as a name given on the command line would
// arrive; this matters for accented names.
std::string FileName(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The source folder is compiled in, so the sample has to exist there when the tests run.
std::string SamplePath(const char* name) { return std::string(RELUMINA_SOURCE_DIR) + "/samples/" + name; }

// gdal_translate -q ARGS (gdal-bin, the maps' independent writer): true when it succeeded.
bool GdalTranslate(const QStringList& args) {
  QProcess p;
  p.start(QStandardPaths::findExecutable("gdal_translate"), QStringList{"-q"} + args);
  return p.waitForFinished(20000) && p.exitCode() == 0;
}

// Joins the messages into one line, so that a failed check prints what the window reported.
QString MessagesText(const std::vector<std::string>& m) {
  QStringList l;
  for (const std::string& s : m) l << QString::fromStdString(s);
  return l.join(" | ");
}

} // namespace

class TMainFormTest : public QObject {
  Q_OBJECT

private slots:
  // Every case starts from the form description's defaults and leaves no stored setting behind,
  // even when it fails half-way.
  void init() { OpenWindowSettings()->clear(); }
  void cleanup() { OpenWindowSettings()->clear(); }
  void WindowFrame();
  void ControlsLayout();
  void SpinEdits();
  void TabOrder();
  void ColoursAndSwatch();
  void CreatesOnceAndFreesOnClose();
  void GenerateBeforeAnyOpen();
  void GenerateUsesEverySettingAndRepeatsExactly();
  void ResultViewShowsTheResult();
  void OpenShowsThePictureStretched();
  void FailedOpenChangesNothing();
  void ReportedLoadProblemsShowInOneMessage();
  void CaptionShowsTheTime();
  void CaptionTimesTheComputationNotTheBar();
  void ProgressBarShowsOnePositionPerFrame();
  void BlurFollowsTheCheckBox();
  void SaveWritesABmpThatLoadsBack();
  void SaveRefusesAnUnwritableExtension();
  void SaveFormatFollowsExtensionThenFilter();
  void SavePngThroughTheLibrary();
  void CancelledDialogsDoNothing();
  void HandlerExceptionIsShownAndWindowStaysUsable();
  void DroppedFileOpensLikeTheButton();
  void ShortcutsRunTheButtons();
  void OpenFilter();
  void ProposedSaveName();
  void OpenForgetsTheLightMapAndSaveRefuses();
  void FileNamedAtStartOpens();
  void DesktopEntryOpensEveryReadableFormat();
  void DesktopEntryValidates();
  void SettingsSurviveARestart();
  void StoredValuesThatDoNotReadAreIgnored();
  void ReliefHeightUnderItsFormerKeyIsKept();
  void DefaultsButtonRestoresTheLighting();
  void EveryControlExplainsItself();
  void QtDialogsSpeakFrench();
  void LivePreviewGeneratesOncePerTurn();
  void KeepAspectRatioCentresTheViews();
  void ViewerShowsFullResolutionAndFollows();
  void SunControlsOnlyForTheSun();
  void SunSettingsReachTheComputation();
  void ElevationFollowsTheAngle();
  void LoadRunsWhileTheEventLoopTurns();
  void CloseDuringASaveLeavesAWholeFile();
  void ViewReductionIsTheAreaMean();
  void LargePicturesShowTheirMean();
  void ViewerShowsTheMeanBelowOneToOneAndClosesWithEscape();
  void RawMapsThatAreNotSquareAskTheirLayout();
  void PresetsReachTheComputationAndOverridesWin();
  void SunPlacedByTimeAndPlace();
  void GeoreferencedMapsShowTheirRangeAndSaveAsGeoTIFF();
  void ReliefOfHeightsInTrueUnitsAsTheCommandLine();
  void NormalMapSavedWithTheReliefAndGreenChosen();
};

void TMainFormTest::WindowFrame() {
  TestForm t;
  QCOMPARE(t.Form.objectName(), QStringLiteral("MainForm"));
  QCOMPARE(t.Form.windowTitle(), QStringLiteral("Relumina"));
  QCOMPARE(t.Form.pos(), QPoint(451, 250));
  QVERIFY(t.Show());
  // The sun's controls and the options add a row of panels below the progress bar.
  QCOMPARE(t.Form.size(), QSize(1032, 879));
  QCOMPARE(t.Form.minimumSize(), QSize(1032, 879));
  QCOMPARE(t.Form.maximumSize(), QSize(1032, 879));
  QVERIFY(t.Form.acceptDrops());
}

void TMainFormTest::ControlsLayout() {
  TestForm t;
  QVERIFY(t.Show());
  struct Row {
    const char* Name;
    const char* Class;
    const char* Parent;
    QRect Client; // in the parent's client area
    const char* Text;
  };
  const Row rows[] = {
      {"Panel1", "QFrame", "MainForm", {4, 4, 1024, 512}, nullptr},
      {"pnlViewSrc", "TPaintPanel", "Panel1", {0, 0, 512, 512}, nullptr},
      {"pnlViewDest", "TPaintPanel", "Panel1", {512, 0, 512, 512}, nullptr},
      {"btnOpenImg", "QPushButton", "MainForm", {4, 528, 511, 25}, "Ouvrir image source"},
      {"btnGenerate", "QPushButton", "MainForm", {520, 528, 248, 25}, "Générer LightMap"},
      {"btnSaveImg", "QPushButton", "MainForm", {776, 528, 247, 25}, "Enregistrer Lightmap"},
      {"pnlBottom", "QFrame", "MainForm", {4, 561, 1024, 80}, nullptr},
      {"lblOmbre", "QLabel", "pnlBottom", {8, 13, 92, 15}, "Valeur de l'ombre"},
      {"SpinOmbre", "QSpinBox", "pnlBottom", {116, 9, 100, 23}, nullptr},
      {"lblRayHmax", "QLabel", "pnlBottom", {8, 44, 98, 30}, "Hauteur maximale\ndes rayons"},
      {"spinRayHmax", "QDoubleSpinBox", "pnlBottom", {116, 48, 100, 23}, nullptr},
      {"lblRayAngle", "QLabel", "pnlBottom", {296, 9, 90, 30}, "Angle des rayons\nen degrés"},
      {"spinRayAngle", "QDoubleSpinBox", "pnlBottom", {404, 12, 100, 23}, nullptr},
      {"lblHmax", "QLabel", "pnlBottom", {296, 45, 98, 30}, "Hauteur maximale\ndu relief"},
      {"spinHmax", "QDoubleSpinBox", "pnlBottom", {404, 49, 100, 23}, nullptr},
      {"chkExpMode", "QCheckBox", "pnlBottom", {520, 15, 142, 19}, "Methode Exponentielle"},
      {"chkBlur", "QCheckBox", "pnlBottom", {522, 43, 102, 19}, "Adoucissement"},
      {"spinBlurFactor", "QDoubleSpinBox", "pnlBottom", {632, 40, 100, 23}, nullptr},
      {"Label1", "QLabel", "pnlBottom", {752, 17, 49, 15}, "Lumière :"},
      {"btnLightColor", "TColorButton", "pnlBottom", {808, 14, 75, 25}, nullptr},
      {"Bar", "TProgressBar", "MainForm", {8, 649, 1016, 8}, nullptr},
      // Below the bar: the presets, the sun's controls and the options.
      {"pnlPreset", "QFrame", "MainForm", {4, 665, 1024, 36}, nullptr},
      {"lblPreset", "QLabel", "pnlPreset", {8, 9, 92, 15}, "Préréglage :"},
      {"cmbPreset", "QComboBox", "pnlPreset", {116, 5, 172, 23}, nullptr},
      {"btnSavePreset", "QPushButton", "pnlPreset", {296, 4, 200, 25}, "Enregistrer le préréglage…"},
      {"btnDeletePreset", "QPushButton", "pnlPreset", {504, 4, 200, 25}, "Supprimer le préréglage"},
      {"btnSaveNormals", "QPushButton", "pnlPreset", {712, 4, 298, 25}, "Enregistrer la carte des normales"},
      {"pnlModel", "QFrame", "MainForm", {4, 705, 1024, 72}, nullptr},
      {"lblModel", "QLabel", "pnlModel", {8, 13, 92, 15}, "Modèle :"},
      {"cmbModel", "QComboBox", "pnlModel", {116, 9, 172, 23}, nullptr},
      {"lblAzimut", "QLabel", "pnlModel", {296, 13, 98, 15}, "Azimut"},
      {"spinAzimut", "QDoubleSpinBox", "pnlModel", {404, 9, 100, 23}, nullptr},
      {"chkShading", "QCheckBox", "pnlModel", {520, 11, 150, 19}, "Ombrage des pentes"},
      {"chkCastShadows", "QCheckBox", "pnlModel", {680, 11, 130, 19}, "Ombres portées"},
      {"lblElevation", "QLabel", "pnlModel", {818, 13, 106, 15}, "Élévation du soleil"},
      {"spinElevation", "QDoubleSpinBox", "pnlModel", {928, 9, 82, 23}, nullptr},
      {"chkLivePreview", "QCheckBox", "pnlModel", {8, 44, 200, 19}, "Aperçu immédiat"},
      {"chkKeepAspect", "QCheckBox", "pnlModel", {296, 44, 210, 19}, "Conserver les proportions"},
      {"lblNormalsY", "QLabel", "pnlModel", {520, 45, 70, 15}, "Normales :"},
      {"cmbNormalsY", "QComboBox", "pnlModel", {598, 41, 200, 23}, nullptr},
      {"btnDefaults", "QPushButton", "pnlModel", {808, 40, 202, 25}, "Valeurs par défaut"},
      // Below them the sun's size and the sky.
      {"pnlSky", "QFrame", "MainForm", {4, 781, 1024, 72}, nullptr},
      {"lblSunSize", "QLabel", "pnlSky", {8, 13, 100, 15}, "Taille du soleil"},
      {"spinSunSize", "QDoubleSpinBox", "pnlSky", {116, 9, 100, 23}, nullptr},
      {"lblSkyLight", "QLabel", "pnlSky", {296, 13, 100, 15}, "Lumière du ciel"},
      {"btnSkyLight", "TColorButton", "pnlSky", {404, 8, 75, 25}, nullptr},
      {"lblSkyDirections", "QLabel", "pnlSky", {520, 13, 110, 15}, "Directions du ciel"},
      {"spinSkyDirections", "QSpinBox", "pnlSky", {638, 9, 80, 23}, nullptr},
      {"chkWrap", "QCheckBox", "pnlSky", {738, 11, 150, 19}, "Carte raccordable"},
      {"lblSunTime", "QLabel", "pnlSky", {8, 45, 100, 15}, "Date et heure"},
      {"edtSunTime", "QLineEdit", "pnlSky", {116, 41, 172, 23}, nullptr},
      {"lblLatitude", "QLabel", "pnlSky", {296, 45, 100, 15}, "Latitude"},
      {"spinLatitude", "QDoubleSpinBox", "pnlSky", {404, 41, 100, 23}, nullptr},
      {"lblLongitude", "QLabel", "pnlSky", {520, 45, 110, 15}, "Longitude"},
      {"spinLongitude", "QDoubleSpinBox", "pnlSky", {638, 41, 100, 23}, nullptr},
      {"btnSunFromTime", "QPushButton", "pnlSky", {808, 40, 202, 25}, "Placer le soleil"},
      {"lblStatus", "QLabel", "MainForm", {8, 857, 1016, 18}, "Aucune image ouverte"},
  };
  for (const Row& r : rows) {
    QWidget* w = t.Find(r.Name);
    QVERIFY2(w, r.Name);
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), QString::fromLatin1(r.Class));
    QWidget* parent = w->parentWidget();
    QCOMPARE(parent->objectName(), QString::fromLatin1(r.Parent));
    QCOMPARE(w->geometry().translated(-parent->contentsRect().topLeft()), r.Client);
    if (r.Text) {
      QString text;
      if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
      if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
      QCOMPARE(text, QString::fromUtf8(r.Text));
    }
  }
  QCOMPARE(t.Find("pnlBottom")->contentsRect().size(), QSize(1020, 76));
  // Whatever the system font, every caption shows whole in its stored size.
  for (const char* name : {"lblOmbre", "lblRayHmax", "lblRayAngle", "lblHmax", "Label1", "chkExpMode", "chkBlur",
                           "btnOpenImg", "btnGenerate", "btnSaveImg", "chkLivePreview", "chkKeepAspect",
                           "btnDefaults", "lblModel", "lblAzimut", "chkShading", "chkCastShadows", "lblElevation", "lblSunSize", "lblSkyLight",
                           "lblSkyDirections", "chkWrap", "lblPreset", "btnSavePreset",
                           "btnDeletePreset", "lblSunTime", "lblLatitude", "lblLongitude", "btnSunFromTime",
                           "btnSaveNormals", "lblNormalsY"}) {
    QWidget* w = t.Find(name);
    QVERIFY2(w->sizeHint().width() <= w->width(), name);
    if (qobject_cast<QLabel*>(w)) QVERIFY2(w->sizeHint().height() <= w->height(), name);
  }
  QVERIFY(t.Form.font().pointSizeF() >= 6.0);
  QVERIFY(!t.Find<QCheckBox>("chkExpMode")->isChecked());
  QVERIFY(!t.Find<QCheckBox>("chkBlur")->isChecked());
  QVERIFY(!t.Find<QCheckBox>("chkLivePreview")->isChecked());
  QVERIFY(!t.Find<QCheckBox>("chkKeepAspect")->isChecked());
  QCOMPARE(t.Find<QProgressBar>("Bar")->minimum(), 0);
  QCOMPARE(t.Find<QProgressBar>("Bar")->value(), 0);
}

void TMainFormTest::SpinEdits() {
  struct Row {
    const char* Name;
    double Min, Max, Step, Value;
    int Decimals; // -1: integer spin edit
    double TooHigh, TooLow;
  };
  const Row rows[] = {
      {"SpinOmbre", 0, 255, 1, 127, -1, 256, -1},
      {"spinRayHmax", 10, 10000, 10, 400, 2, 10001, 9.99},
      {"spinRayAngle", 1, 89, 1, 45, 2, 90, 0.5},
      {"spinHmax", 1, 255, 1, 40, 2, 300, 0},
      {"spinBlurFactor", 1, 255, 1, 4, 2, 256, 0.99},
      {"spinAzimut", 0, 359.99, 1, 315, 2, 360, -1},
      {"spinElevation", 1, 89, 1, 45, 2, 90, 0.5},
      {"spinSunSize", 0, 30, 0.1, 0, 2, 31, -1},
      {"spinSkyDirections", 1, 256, 1, 16, -1, 257, 0},
      {"spinLatitude", -90, 90, 1, 0, 4, 91, -91},
      {"spinLongitude", -180, 180, 1, 0, 4, 181, -181},
  };
  for (const Row& r : rows) {
    // A form of its own for each: the angle and the elevation move each other.
    TestForm t;
    QAbstractSpinBox* box = t.Find<QAbstractSpinBox>(r.Name);
    QVERIFY2(box, r.Name);
    QCOMPARE(box->alignment(), Qt::AlignCenter);
    QCOMPARE(box->palette().color(QPalette::Base), QColor(0xF0, 0xF0, 0xF0));
    if (r.Decimals < 0) {
      auto* s = qobject_cast<QSpinBox*>(box);
      QVERIFY2(s, r.Name);
      QCOMPARE(s->minimum(), int(r.Min));
      QCOMPARE(s->maximum(), int(r.Max));
      QCOMPARE(s->singleStep(), int(r.Step));
      QCOMPARE(s->value(), int(r.Value));
      s->setValue(int(r.TooHigh));
      QCOMPARE(s->value(), int(r.Max));
      s->setValue(int(r.TooLow));
      QCOMPARE(s->value(), int(r.Min));
    } else {
      auto* s = qobject_cast<QDoubleSpinBox*>(box);
      QVERIFY2(s, r.Name);
      QCOMPARE(s->minimum(), r.Min);
      QCOMPARE(s->maximum(), r.Max);
      QCOMPARE(s->singleStep(), r.Step);
      QCOMPARE(s->decimals(), r.Decimals);
      QCOMPARE(s->value(), r.Value);
      // The angle can never reach 90 degrees, nor the heights 0. The azimuth goes round: 360 is 0,
      // and below 0 it comes back from the top.
      const bool round = s->wrapping();
      QCOMPARE(round, std::string(r.Name) == "spinAzimut");
      s->setValue(r.TooHigh);
      QCOMPARE(s->value(), round ? r.Min : r.Max);
      s->setValue(r.TooLow);
      QCOMPARE(s->value(), round ? r.Max : r.Min);
      if (round) {
        s->setValue(r.Max);
        s->stepUp();
        QCOMPARE(s->value(), r.Min);
      }
    }
  }
}

void TMainFormTest::TabOrder() {
  TestForm t;
  QVERIFY(t.Show());
  const QStringList partOne = {"btnOpenImg", "SpinOmbre", "spinRayAngle", "spinRayHmax", "spinHmax",
                               "chkExpMode", "chkBlur",   "spinBlurFactor", "btnGenerate", "btnSaveImg"};
  // The new controls follow; each model's own only while they are enabled (the sun has no use for
  // the rays' angle, which its elevation replaces, nor for their height).
  const QStringList edge = partOne + QStringList{"cmbPreset",      "btnSavePreset", "btnSaveNormals", "cmbModel",
                                                 "chkLivePreview", "chkKeepAspect", "cmbNormalsY",    "btnDefaults"};
  QStringList sun = partOne + QStringList{"cmbPreset", "btnSavePreset", "btnSaveNormals", "cmbModel",       "spinAzimut",  "chkShading",        "chkCastShadows",
                                          "spinElevation",  "spinSunSize", "spinSkyDirections", "chkWrap",
                                          "edtSunTime",     "spinLatitude", "spinLongitude",     "btnSunFromTime",
                                          "chkLivePreview", "chkKeepAspect", "cmbNormalsY",       "btnDefaults"};
  sun.removeAll("spinRayAngle");
  sun.removeAll("spinRayHmax");
  const auto chainOf = [&](const QStringList& expected) {
    QWidget* first = t.Find("btnOpenImg");
    QStringList chain;
    QWidget* w = first;
    do {
      if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&t.Form) && w->isEnabled() &&
          w->window() == &t.Form && w != &t.Form && !qobject_cast<QAbstractSpinBox*>(w->parentWidget()) &&
          !qobject_cast<QComboBox*>(w->parentWidget()))
        chain << w->objectName();
      w = w->nextInFocusChain();
    } while (w != first && chain.size() <= expected.size());
    return chain;
  };
  QStringList chain = chainOf(edge);
  QVERIFY2(chain == edge, qPrintable(chain.join(' ')));
  t.Find<QComboBox>("cmbModel")->setCurrentIndex(1);
  chain = chainOf(sun);
  QVERIFY2(chain == sun, qPrintable(chain.join(' ')));
  // Labels, panels, the colour swatch button and the bar take no focus.
  for (const char* name : {"btnLightColor", "btnSkyLight", "pnlViewSrc", "pnlViewDest", "Bar", "Label1"})
    QVERIFY2(!(t.Find(name)->focusPolicy() & Qt::TabFocus), name);
}

void TMainFormTest::ColoursAndSwatch() {
  TestForm t;
  QVERIFY(t.Show());
  for (const char* name : {"pnlViewSrc", "pnlViewDest"}) {
    QWidget* p = t.Find(name);
    QVERIFY(p->autoFillBackground());
    // The panel's own background has to be black because it is what shows where no picture is
    // drawn.
    QCOMPARE(p->palette().color(p->backgroundRole()), QColor(Qt::black));
  }
  TColorButton* c = t.ColorButton();
  // The default grey has three equal bytes, so it would look the same in any byte order; the
  // choice made below is what tests the order.
  QCOMPARE(c->ButtonColor(), TColor(0x4F4F4F));
  QCOMPARE(c->BorderWidth(), 2);
  QCOMPARE(c->ButtonColorSize(), 16);
  // The swatch, centred in the button, shows the colour inside its border.
  QImage shot = c->grab().toImage();
  const QPoint centre(c->width() / 2, c->height() / 2);
  QCOMPARE(shot.pixelColor(centre), QColor(0x4F, 0x4F, 0x4F));

  // The dialog starts from the current colour; a choice changes it, a cancel keeps it.
  std::vector<QColor> asked;
  // The handler captures this variable by reference, so emptying it later turns the same handler
  // into a cancelled dialog.
  std::optional<QColor> answer = QColor(10, 200, 30);
  c->ChooseColor = [&](const QColor& current) {
    asked.push_back(current);
    return answer;
  };
  c->click();
  QCOMPARE(asked.size(), size_t(1));
  QCOMPARE(asked[0], QColor(0x4F, 0x4F, 0x4F));
  // TColor keeps red in the lowest byte: 10, 200 and 30 are 0x0A, 0xC8 and 0x1E, which makes
  // 0x1EC80A.
  QCOMPARE(c->ButtonColor(), TColor(10 | 200 << 8 | 30 << 16));
  answer.reset();
  // The second click asks again but gets no answer, so the value from the first choice has to
  // remain.
  c->click();
  QCOMPARE(c->ButtonColor(), TColor(10 | 200 << 8 | 30 << 16));
  shot = c->grab().toImage();
  QCOMPARE(shot.pixelColor(centre), QColor(10, 200, 30));
}

// The form makes its bitmaps at the first show and lets them go when it closes. The test shows it
// several times in between to see that nothing is made twice.
void TMainFormTest::CreatesOnceAndFreesOnClose() {
  TestForm t;
  QVERIFY(t.Form.SourceBitmap() == nullptr);
  QVERIFY(t.Show());
  // The addresses are kept for comparison after the later shows.
  TKQBitmap* bitmaps[] = {t.Form.SourceBitmap(), t.Form.ResultBitmap()};
  for (TKQBitmap* b : bitmaps) {
    QVERIFY(b != nullptr);
    QCOMPARE(b->Width(), 256);
    QCOMPARE(b->Height(), 256);
  }
  // The views exist too; painting has already brought them to the panels' size.
  QVERIFY(t.Form.SourceView() != nullptr);
  QVERIFY(t.Form.ResultView() != nullptr);
  // Drawn into between two shows: a second creation would lose it.
  t.Form.SourceBitmap()->SetPixel(3, 4, TKQColor::Create(9, 8, 7));
  // Minimising and restoring, then hiding and showing, each show the window again, and this may
  // not run the creation a second time.
  t.Form.showMinimized();
  QCoreApplication::processEvents();
  t.Form.showNormal();
  QVERIFY(QTest::qWaitForWindowExposed(&t.Form));
  t.Form.hide();
  t.Form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&t.Form));
  // The address alone is not enough, since a new bitmap could be given the old one's address; the
  // marked pixel settles it.
  QCOMPARE(t.Form.SourceBitmap(), bitmaps[0]);
  QCOMPARE(t.Form.SourceBitmap()->GetPixel(3, 4), TKQColor::Create(9, 8, 7));

  // After the close the addresses in the array above must no longer be used, as the form has let
  // its bitmaps go.
  QVERIFY(t.Form.close());
  QVERIFY(t.Form.SourceBitmap() == nullptr);
  QVERIFY(t.Form.ResultBitmap() == nullptr);
  QVERIFY(t.Form.SourceView() == nullptr);
  QVERIFY(t.Form.ResultView() == nullptr);
  // The handlers of a closed window have nothing to work on and do nothing.
  t.Form.btnGenerateClick();
  // No message is expected here, unlike in an open window without a lightmap, where saving reports
  // that there is nothing to save.
  t.Form.btnSaveImgClick();
  QVERIFY(t.SaveCalls.empty());
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

void TMainFormTest::GenerateBeforeAnyOpen() {
  TestForm t;
  QVERIFY(t.Show());
  auto* bar = t.Find<QProgressBar>("Bar");
  QCOMPARE(bar->maximum(), 100);
  t.Click("btnGenerate");
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QCOMPARE(bar->maximum(), 255);
  QCOMPARE(bar->value(), 0);

  TKQCustomBitmap source(256, 256), expected(256, 256);
  CastLightRays(source, expected, 127, 45.0f, 400.0f, 40.0f, TKQColor::Create(79, 79, 79), false, nullptr);
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), expected));
}

void TMainFormTest::GenerateUsesEverySettingAndRepeatsExactly() {
  TestForm t;
  QVERIFY(t.Show());
  TKQCustomBitmap& source = *t.Form.SourceBitmap();
  FillRelief(source);
  t.Find<QSpinBox>("SpinOmbre")->setValue(60);
  t.Find<QDoubleSpinBox>("spinRayAngle")->setValue(30.25);
  t.Find<QDoubleSpinBox>("spinRayHmax")->setValue(250.5);
  t.Find<QDoubleSpinBox>("spinHmax")->setValue(100.75);
  t.Find<QCheckBox>("chkExpMode")->setChecked(true);
  t.ColorButton()->ChooseColor = [](const QColor&) { return std::optional<QColor>(QColor(200, 120, 40)); };
  t.ColorButton()->click();

  auto* bar = t.Find<TProgressBar>("Bar");
  TKQCustomBitmap expected(256, 256);
  CastLightRays(source, expected, 60, 30.25f, 250.5f, 100.75f, TKQColor::Create(200, 120, 40), true, nullptr);
  // The values are chosen so that each one matters, even its fraction: a setting that does not
  // reach the computation, or reaches it rounded or in another place, changes the lightmap.
  {
    TKQCustomBitmap variant(256, 256);
    const float variants[][3] = {{30, 250.5f, 100.75f}, {30.25f, 250, 100.75f}, {30.25f, 250.5f, 100},
                                 {30.25f, 100.75f, 250.5f}};
    for (const auto& v : variants) {
      CastLightRays(source, variant, 60, v[0], v[1], v[2], TKQColor::Create(200, 120, 40), true, nullptr);
      QVERIFY(!SamePixels(variant, expected));
    }
  }

  t.Click("btnGenerate");
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), expected));
  // The bar counts the rows, and is back at the start once they are done.
  QCOMPARE(bar->maximum(), 255);
  QCOMPARE(bar->value(), 0);

  TKQCustomBitmap first(1, 1);
  CopyPixels(*t.Form.ResultBitmap(), first);
  t.Click("btnGenerate");
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), first));
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));

  // The additive rule differs: the check box really reaches the computation.
  t.Find<QCheckBox>("chkExpMode")->setChecked(false);
  t.Click("btnGenerate");
  QVERIFY(!SamePixels(*t.Form.ResultBitmap(), first));
}

void TMainFormTest::ResultViewShowsTheResult() {
  TestForm t;
  QVERIFY(t.Show());
  FillRelief(*t.Form.SourceBitmap());
  t.Click("btnGenerate");
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  const TKQCustomBitmap& result = *t.Form.ResultBitmap();
  const TKQCustomBitmap& source = *t.Form.SourceBitmap();
  // 256 × 256 fills a 512 × 512 panel: each pixel covers two by two.
  const QImage dest = t.Find("pnlViewDest")->grab().toImage();
  const QImage src = t.Find("pnlViewSrc")->grab().toImage();
  QCOMPARE(dest.size(), QSize(512, 512));
  for (int y = 0; y < 256; y += 17)
    for (int x = 0; x < 256; x += 13) {
      const TKQColor r = result.GetPixel(x, y);
      const TKQColor s = source.GetPixel(x, y);
      QCOMPARE(dest.pixelColor(2 * x + 1, 2 * y + 1), QColor(r.Red, r.Green, r.Blue));
      QCOMPARE(src.pixelColor(2 * x, 2 * y), QColor(s.Red, s.Green, s.Blue));
    }
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

void TMainFormTest::OpenShowsThePictureStretched() {
  TestForm t;
  QVERIFY(t.Show());
  QTemporaryDir dir;
  const QString path = dir.path() + "/relief.bmp";
  const QImage picture = WriteTestPicture(path, 100, 50);
  t.OpenAnswer = path.toStdString();
  t.Click("btnOpenImg");
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));

  // The dialog offers every registered extension among its pictures.
  QCOMPARE(t.OpenFilters.size(), size_t(1));
  const QString allPictures = t.OpenFilters[0].section(";;", 0, 0);
  const TKQImageFileFormatsList& formats = GetImageFileFormats();
  QVERIFY(formats.Count() > 0);
  for (int32_t i = 0; i < formats.Count(); ++i)
    QVERIFY2(allPictures.contains("*." + QString::fromStdString(formats.Format(i).Extension()) + ' '),
             qPrintable(allPictures));

  QVERIFY(SamePixels(*t.Form.SourceBitmap(), picture));
  QCOMPARE(t.Find<QLabel>("lblStatus")->text(), QStringLiteral("100 × 50 pixels, hauteurs sur 8 bits"));
  QCOMPARE(t.Form.ResultBitmap()->Width(), 100);
  QCOMPARE(t.Form.ResultBitmap()->Height(), 50);
  QCOMPARE(t.Form.SourceFileName(), path.toStdString());

  // Both panels fill their 512 × 512 whatever the proportions: each source pixel becomes a block
  // of 5.12 × 10.24 panel pixels.
  const QImage src = t.Find("pnlViewSrc")->grab().toImage();
  QCOMPARE(t.Form.SourceView()->Width(), 512);
  QCOMPARE(t.Form.SourceView()->Height(), 512);
  for (int y = 0; y < 50; y += 7)
    for (int x = 0; x < 100; x += 9)
      QCOMPARE(src.pixelColor(int((x + 0.5) * 5.12), int((y + 0.5) * 10.24)), picture.pixelColor(x, y));

  t.Click("btnGenerate");
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  TKQCustomBitmap expected(1, 1);
  CopyPixels(*t.Form.ResultBitmap(), expected);
  CastLightRays(*t.Form.SourceBitmap(), expected, 127, 45.0f, 400.0f, 40.0f, TKQColor::Create(79, 79, 79), false,
                nullptr);
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), expected));
  t.Find("pnlViewDest")->grab();
  QCOMPARE(t.Form.ResultView()->Width(), 512);
  QCOMPARE(t.Form.ResultView()->Height(), 512);
}

void TMainFormTest::FailedOpenChangesNothing() {
  QTemporaryDir dir;
  const QString good = dir.path() + "/good.bmp";
  const QImage picture = WriteTestPicture(good, 100, 50);
  const auto write = [&](const char* name, const QByteArray& bytes) {
    QFile f(dir.path() + '/' + name);
    if (f.open(QIODevice::WriteOnly)) f.write(bytes);
    return (dir.path() + '/' + name).toStdString();
  };
  QByteArray truncated;
  {
    QFile f(good);
    QVERIFY(f.open(QIODevice::ReadOnly));
    truncated = f.read(30);
  }
  QByteArray png;
  {
    QBuffer buffer(&png);
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    QVERIFY(picture.save(&buffer, "PNG"));
  }
  png.truncate(png.size() / 2);
  struct Case {
    const char* Name;
    std::string File;
    const char* MessagePart;
  };
  const Case cases[] = {
      {"unsupported", write("relief.xyz", "BM"), "Format de fichier XYZ non supporté"},
      {"damaged header", write("damaged.bmp", truncated), "damaged.bmp"},
      {"not a bitmap", write("text.bmp", "Hello, this is not a picture at all, only words."), "text.bmp"},
      {"missing", (dir.path() + "/missing.bmp").toStdString(), "missing.bmp"},
      // refused, and the message says what happened beside zlib's words
      {"cut PNG", write("cut.png", png), " (fichier tronqué ou endommagé)"},
  };
  for (const Case& c : cases) {
    TestForm t;
    QVERIFY(t.Show());
    t.OpenAnswer = good.toStdString();
    t.Click("btnOpenImg");
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
    TKQBitmap* sourceBefore = t.Form.SourceBitmap();

    t.OpenAnswer = c.File;
    t.Click("btnOpenImg");
    QVERIFY2(t.Messages.size() == 1, c.Name);
    QVERIFY2(t.Messages[0].find(c.MessagePart) != std::string::npos, t.Messages[0].c_str());
    QCOMPARE(t.Form.SourceBitmap(), sourceBefore);
    QVERIFY2(SamePixels(*t.Form.SourceBitmap(), picture), c.Name);
    QCOMPARE(t.Form.ResultBitmap()->Width(), 100);
    QCOMPARE(t.Form.ResultBitmap()->Height(), 50);
    QCOMPARE(t.Form.SourceFileName(), good.toStdString());
  }
}

void TMainFormTest::ReportedLoadProblemsShowInOneMessage() {
  RegisterImageFileFormat("reluminatest", "Image de test", TDamagedTestImage::ClassType());
  struct Unregister {
    ~Unregister() { UnregisterImageFileFormat(TDamagedTestImage::ClassType()); }
  } unregister;
  QTemporaryDir dir;
  const QString path = dir.path() + "/relief.reluminatest";
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.close();

  TestForm t;
  QVERIFY(t.Show());
  t.OpenAnswer = path.toStdString();
  t.Click("btnOpenImg");
  // The picture is taken all the same.
  QCOMPARE(t.Form.SourceBitmap()->Width(), 3);
  QCOMPARE(t.Form.ResultBitmap()->Height(), 2);
  QCOMPARE(t.Form.SourceBitmap()->GetPixel(2, 1), TKQColor::Create(10, 20, 30));
  QCOMPARE(t.Messages, std::vector<std::string>{"Image chargée avec des erreurs :\nPalette incomplète\nDonnées tronquées"});
}

void TMainFormTest::CaptionShowsTheTime() {
  TestForm t;
  QVERIFY(t.Show());
  // The separator is the user's: a run under a French locale says which one it must be.
  const std::string separator = TKQStopWatch::UserDecimalSeparator();
  if (const char* expected = std::getenv("RELUMINA_EXPECTED_DECIMAL_SEPARATOR"))
    QCOMPARE(separator, std::string(expected));
  t.Click("btnGenerate");
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  const QString caption = t.Form.windowTitle();
  const QRegularExpression shape("^Temps : [0-9]+" + QRegularExpression::escape(QString::fromStdString(separator)) +
                                 "[0-9]{12} ms$");
  QVERIFY2(shape.match(caption).hasMatch(), qPrintable(caption));
  QCOMPARE(caption, QString::fromStdString("Temps : " + t.Form.StopWatch()->GetValueAsMilliseconds()));
  // The process keeps reading and writing numbers in "C".
  QCOMPARE(QString::fromLatin1(std::localeconv()->decimal_point), QStringLiteral("."));
}

// Showing the progress is no part of the measured time: the rows run off the interface thread, the
// bar follows them at most once per frame, and the caption's time is that of the computation itself.
void TMainFormTest::CaptionTimesTheComputationNotTheBar() {
  TestForm t;
  QVERIFY(t.Show());
  t.Form.OpenPicture(SamplePath("heightmap.bmp"));
  t.Form.WaitUntilIdle();
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  const TKQCustomBitmap& source = *t.Form.SourceBitmap();
  QCOMPARE(source.Width(), 512);
  QCOMPARE(source.Height(), 512);

  auto* bar = t.Find<TProgressBar>("Bar");
  TPaintCounter counter;
  bar->installEventFilter(&counter);
  {
    // The rows run off the interface thread: the bar takes their position from the event loop, at
    // most once per frame, and none per row.
    std::vector<int> values;
    const auto byValue = QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) { values.push_back(v); });
    QElapsedTimer sinceClick;
    sinceClick.start();
    t.Click("btnGenerate");
    const qint64 ms = sinceClick.elapsed();
    QObject::disconnect(byValue);
    QVERIFY2(qint64(values.size()) <= 2 + ms / TProgressBar::kFrameMs,
             qPrintable(QString("%1 values in %2 ms").arg(values.size()).arg(ms)));
    QCOMPARE(bar->maximum(), 511);
    QCOMPARE(bar->value(), 0);
  }

  // The caption's time beside the library's own, best of N each, interleaved.
  TKQCustomBitmap direct(512, 512);
  std::vector<double> captions, library;
  for (int run = 0; run < 15; ++run) {
    QElapsedTimer e;
    e.start();
    CastLightRays(source, direct, 127, 45.0f, 400.0f, 40.0f, TKQColor::Create(79, 79, 79), false, nullptr);
    library.push_back(e.nsecsElapsed() / 1e6);
    t.Click("btnGenerate");
    const double ms = CaptionMilliseconds(t.Form.windowTitle());
    QVERIFY2(ms >= 0, qPrintable(t.Form.windowTitle()));
    captions.push_back(ms);
  }
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), direct));
  std::sort(captions.begin(), captions.end());
  std::sort(library.begin(), library.end());
  const double captionMs = captions.front(), libraryMs = library.front();
  qInfo("512x512 sample, best of 15: caption %.3f ms, library alone %.3f ms (%.2fx); medians %.3f and %.3f ms",
        captionMs, libraryMs, captionMs / libraryMs, captions[7], library[7]);
  // Generous, so that a loaded machine does not fail it; a per-row cost of Qt's shows at once.
  QVERIFY2(captionMs < 4 * libraryMs + 0.1,
           qPrintable(QString("caption %1 ms, library %2 ms").arg(captionMs).arg(libraryMs)));

  // The bar shows its final state.
  QCOMPARE(bar->value(), 0);
  QCOMPARE(bar->Position(), 0);
  QVERIFY(bar->updatesEnabled());
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

// The bar keeps every position at once but gives Qt (and the screen) at most one per frame while a
// run lasts, and the last one when it ends.
void TMainFormTest::ProgressBarShowsOnePositionPerFrame() {
  QWidget window;
  auto* bar = new TProgressBar(&window);
  bar->setGeometry(0, 0, 300, 8);
  bar->setRange(0, 100);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  TPaintCounter counter;
  bar->installEventFilter(&counter);
  std::vector<int> positions;
  QObject::connect(bar, &TProgressBar::PositionChanged, [&](int v) { positions.push_back(v); });

  // Outside a run it is Qt's value; out of the range it is ignored, as setValue does.
  bar->SetPosition(5);
  QCOMPARE(bar->value(), 5);
  bar->SetPosition(101);
  bar->SetPosition(-1);
  QCOMPARE(bar->Position(), 5);
  QCOMPARE(positions, std::vector<int>{5});

  // The frames are counted on a clock the test moves: nothing here depends on the machine's speed.
  qint64 now = 1000;
  bar->SetClock([&now] { return now; });
  bar->BeginRun();
  QVERIFY(bar->Running());
  QVERIFY(!bar->updatesEnabled());
  const int paintsBefore = counter.Paints;
  for (int p = 6; p <= 50; ++p) {
    bar->SetPosition(p);
    QCOMPARE(bar->Position(), p);
  }
  // Within the frame nothing reaches Qt's value, not even at the frame's last millisecond.
  now += TProgressBar::kFrameMs;
  for (int p = 0; p < TProgressBar::kClockStride; ++p) bar->SetPosition(50);
  QCOMPARE(bar->value(), 5);
  QCOMPARE(counter.Paints, paintsBefore);
  // A frame later one of the next positions (the clock is read every kClockStride-th) reaches Qt's
  // value, and only one.
  now += 1;
  const int paintsBeforeFrame = counter.Paints;
  int values = 0;
  const auto byValue = QObject::connect(bar, &QProgressBar::valueChanged, [&] { ++values; });
  int p = 51;
  for (; p < 51 + TProgressBar::kClockStride; ++p) bar->SetPosition(p);
  QObject::disconnect(byValue);
  QCOMPARE(values, 1);
  QVERIFY(bar->value() >= 51);
  // The frame's paint is done at once, the event loop being busy with the run.
  QCOMPARE(counter.Paints, paintsBeforeFrame + 1);
  const int shown = bar->value();
  QVERIFY(!bar->updatesEnabled());
  // The next frame starts there: a stride of positions in it shows nothing new.
  now += TProgressBar::kFrameMs;
  for (int q = 0; q < TProgressBar::kClockStride; ++q) bar->SetPosition(p);
  QCOMPARE(bar->value(), shown);
  bar->EndRun();
  QVERIFY(!bar->Running());
  QCOMPARE(bar->value(), p);
  QVERIFY(bar->updatesEnabled());
  QCOMPARE(positions.size(), size_t(1 + 45 + 3 * TProgressBar::kClockStride));
  // The end's repaint is the event loop's.
  const int paintsAtEnd = counter.Paints;
  QTRY_VERIFY(counter.Paints > paintsAtEnd);

  // Qt's value set directly (or reset by a narrower range) is the position too.
  bar->setValue(10);
  QCOMPARE(bar->Position(), 10);
  bar->setMaximum(5);
  QCOMPARE(bar->Position(), bar->value());

  // A bar whose updates were off before the run keeps them off.
  bar->setUpdatesEnabled(false);
  bar->BeginRun();
  bar->SetPosition(3);
  bar->EndRun();
  QCOMPARE(bar->value(), 3);
  QVERIFY(!bar->updatesEnabled());
}

void TMainFormTest::BlurFollowsTheCheckBox() {
  TestForm t;
  QVERIFY(t.Show());
  FillRelief(*t.Form.SourceBitmap());
  t.Click("btnGenerate");
  TKQBitmap plain(1, 1);
  plain.Assign(*t.Form.ResultBitmap());

  // 2.5 rounds to 2 (ties to even); 3.5 to 4.
  for (const auto& [factor, radius] : {std::pair{2.5, 2}, std::pair{3.5, 4}, std::pair{1.0, 1}}) {
    t.Find<QCheckBox>("chkBlur")->setChecked(true);
    t.Find<QDoubleSpinBox>("spinBlurFactor")->setValue(factor);
    t.Click("btnGenerate");
    TKQBitmap expected(1, 1);
    expected.Assign(plain);
    expected.BlurFilter().BoxBlur(radius);
    QVERIFY(!SamePixels(expected, plain));
    QVERIFY(SamePixels(*t.Form.ResultBitmap(), expected));
  }
  t.Find<QCheckBox>("chkBlur")->setChecked(false);
  t.Click("btnGenerate");
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), plain));
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

void TMainFormTest::SaveWritesABmpThatLoadsBack() {
  TestForm t;
  QVERIFY(t.Show());
  FillRelief(*t.Form.SourceBitmap());
  t.Click("btnGenerate");
  const TKQBitmap& result = *t.Form.ResultBitmap();
  QTemporaryDir dir;
  // BMP for ".bmp" in any case and for a name without extension.
  for (const char* name : {"lightmap.bmp", "lightmap", "lightmap.BMP"}) {
    const QString path = dir.path() + '/' + name;
    t.SaveAnswer = path.toStdString();
    t.Click("btnSaveImg");
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
    QFile f(path);
    QVERIFY2(f.open(QIODevice::ReadOnly), name);
    QCOMPARE(f.read(2), QByteArray("BM"));
    // Read back by Qt's decoder, told the format since the name may say otherwise.
    const QImage back(path, "BMP");
    QVERIFY2(!back.isNull(), name);
    QVERIFY2(SamePixels(result, back), name);
  }
  TKQBitmap reread;
  reread.LoadFromFile((dir.path() + "/lightmap.bmp").toStdString());
  QVERIFY(SamePixels(reread, result));
}

// A name whose extension no writer takes is refused before anything is written: a new file is
// not created, an existing one keeps its bytes.
void TMainFormTest::SaveRefusesAnUnwritableExtension() {
  TestForm t;
  QVERIFY(t.Show());
  FillRelief(*t.Form.SourceBitmap());
  t.Click("btnGenerate");
  QTemporaryDir dir;
  const QString kept = dir.path() + "/kept.tga";
  {
    QFile f(kept);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("earlier bytes");
  }
  struct Case {
    QString Path;
    const char* Message;
  };
  const Case cases[] = {
      {dir.path() + "/lightmap.jpg", "Format de fichier JPG non supporté en écriture : choisissez BMP, PNG, PGM ou PPM."},
      {kept, "Format de fichier TGA non supporté en écriture : choisissez BMP, PNG, PGM ou PPM."},
      {dir.path() + "/carte.v2", "Format de fichier V2 non supporté en écriture : choisissez BMP, PNG, PGM ou PPM."},
  };
  for (const Case& c : cases) {
    const bool existed = QFile::exists(c.Path);
    t.Messages.clear();
    t.SaveAnswer = c.Path.toStdString();
    t.SaveFilterAnswer = QStringLiteral("Images PNG (*.png)");
    t.Click("btnSaveImg");
    QCOMPARE(t.Messages, std::vector<std::string>{c.Message});
    QCOMPARE(QFile::exists(c.Path), existed);
    QVERIFY(!QFile::exists(c.Path + ".png"));
  }
  QFile f(kept);
  QVERIFY(f.open(QIODevice::ReadOnly));
  QCOMPARE(f.readAll(), QByteArray("earlier bytes"));
  // Nothing but the kept file in the folder: no temporary left behind either.
  QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"kept.tga"});
}

void TMainFormTest::SaveFormatFollowsExtensionThenFilter() {
  const std::vector<TSaveFormat> formats = SaveFormats();
  // Every writer of the registry is offered, BMP first.
  QStringList filters;
  for (const TSaveFormat& f : formats) filters << f.Filter;
  QCOMPARE(filters, (QStringList{"Windows Bitmaps (*.bmp)", "Images PNG (*.png)", "Images PGM (*.pgm)",
                                 "Images PPM (*.ppm)"}));
  const QString bmp = filters[0], png = filters[1], pgm = filters[2];
  struct Case {
    std::string Name;
    QString Filter;
    std::string Writer; // empty: refused
    std::string Written;
  };
  const Case cases[] = {
      {"/t/a.bmp", bmp, "bmp", "/t/a.bmp"},     {"/t/a.png", bmp, "png", "/t/a.png"},
      {"/t/a.PNG", bmp, "png", "/t/a.PNG"},     {"/t/a.bmp", png, "bmp", "/t/a.bmp"},
      {"/t/a.Bmp", png, "bmp", "/t/a.Bmp"},     {"/t/a", png, "png", "/t/a.png"},
      {"/t/a", pgm, "pgm", "/t/a.pgm"},         {"/t/a.ppm", bmp, "ppm", "/t/a.ppm"},
      {"/t/a.dib", png, "dib", "/t/a.dib"},     {"/t/a", bmp, "bmp", "/t/a"},
      {"/t/a", "", "bmp", "/t/a"},              {"/t/a.png.d/b", bmp, "bmp", "/t/a.png.d/b"},
      {"/t/a.v2", png, "", "/t/a.v2"},          {"/t/a.tga", bmp, "", "/t/a.tga"},
      {"/t/a.jpg", bmp, "", "/t/a.jpg"},
  };
  for (const Case& c : cases) {
    std::string name = c.Name;
    std::string writer;
    try {
      writer = ChooseLightMapWriter(name, c.Filter, formats);
    } catch (const Exception& e) {
      QCOMPARE(std::string(e.what()), UnwritableFormatMessage(ExtractImageFileExtension(c.Name), formats));
    }
    QCOMPARE(writer, c.Writer);
    QCOMPARE(name, c.Written);
  }
  QCOMPARE(UnwritableFormatMessage("jpg", {{"B", {"bmp"}}, {"T", {"tif", "tiff"}}}),
           std::string("Format de fichier JPG non supporté en écriture : choisissez BMP ou TIF."));
}

void TMainFormTest::SavePngThroughTheLibrary() {
  TestForm t;
  QVERIFY(t.Show());
  FillRelief(*t.Form.SourceBitmap());
  t.Find<QCheckBox>("chkBlur")->setChecked(true);
  t.Click("btnGenerate");
  const TKQBitmap& result = *t.Form.ResultBitmap();
  QTemporaryDir dir;
  // The library writes PNG: a registry without its writer is a fault here, not a reason to skip.
  bool writer = false;
  try {
    writer = GetImageFileFormats().FindWriterFromFileName("lightmap.png").Create(0, 0)->Capabilities() & capWrite;
  } catch (const std::exception&) {
  }
  QVERIFY2(writer, "no PNG writer is registered in the library");
  // By the filter (the name has no extension) and by the typed extension (whatever the filter).
  const std::pair<const char*, const char*> saves[] = {{"by-filter", "Images PNG (*.png)"},
                                                       {"typed.png", "Windows Bitmaps (*.bmp)"}};
  for (const auto& [name, filter] : saves) {
    const QString path = dir.path() + '/' + name;
    t.SaveAnswer = path.toStdString();
    t.SaveFilterAnswer = QString::fromUtf8(filter);
    t.Messages.clear();
    t.Click("btnSaveImg");
    const QString written = path.endsWith(".png") ? path : path + ".png";
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
    QFile f(written);
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(written));
    QCOMPARE(f.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
    // Qt's own decoder reads the same pixels back.
    const QImage back(written, "PNG");
    QVERIFY2(!back.isNull(), name);
    QVERIFY2(SamePixels(result, back), name);
  }
}

void TMainFormTest::CancelledDialogsDoNothing() {
  TestForm t;
  QVERIFY(t.Show());
  FillRelief(*t.Form.SourceBitmap());
  TKQCustomBitmap before(1, 1);
  CopyPixels(*t.Form.SourceBitmap(), before);

  t.Click("btnOpenImg");
  QCOMPARE(t.OpenFilters.size(), size_t(1));
  QVERIFY(t.OpenFilters[0].contains("*.bmp"));
  QVERIFY(SamePixels(*t.Form.SourceBitmap(), before));
  QVERIFY(t.Form.SourceFileName().empty());

  t.Click("btnGenerate");
  const QString title = t.Form.windowTitle();
  TKQCustomBitmap result(1, 1);
  CopyPixels(*t.Form.ResultBitmap(), result);
  t.Click("btnSaveImg");
  QCOMPARE(t.SaveCalls.size(), size_t(1));
  QCOMPARE(t.SaveCalls[0].Proposed, std::string("lightmap.bmp"));
  // BMP first, so that it is the one selected.
  QCOMPARE(t.SaveCalls[0].Filter,
           QStringLiteral("Windows Bitmaps (*.bmp);;Images PNG (*.png);;Images PGM (*.pgm);;Images PPM (*.ppm)"));
  QCOMPARE(t.SaveCalls[0].Suffix, QStringLiteral("bmp"));
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), result));

  t.ColorButton()->ChooseColor = [](const QColor&) { return std::optional<QColor>(); };
  t.ColorButton()->click();
  QCOMPARE(t.ColorButton()->ButtonColor(), TColor(0x4F4F4F));

  QCOMPARE(t.Form.windowTitle(), title);
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

void TMainFormTest::HandlerExceptionIsShownAndWindowStaysUsable() {
  TestForm t;
  QVERIFY(t.Show());
  t.Form.OpenPictureDialog = [](const QString&) -> std::optional<std::string> { throw Exception("Échec du dialogue"); };
  t.Click("btnOpenImg");
  QCOMPARE(t.Messages, std::vector<std::string>{"Échec du dialogue"});
  t.Form.OpenPictureDialog = [](const QString&) -> std::optional<std::string> { throw std::runtime_error("other"); };
  t.Click("btnOpenImg");
  QCOMPARE(t.Messages.back(), std::string("other"));

  // A file the window cannot open: its message is shown, source and result keep their size.
  QTemporaryDir dir;
  const std::string bad = (dir.path() + "/relief.unknown-format").toStdString();
  QFile f(QString::fromStdString(bad));
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("not a picture");
  f.close();
  t.Messages.clear();
  t.Form.OpenPictureDialog = [&](const QString&) { return std::optional<std::string>(bad); };
  t.Click("btnOpenImg");
  QCOMPARE(t.Messages.size(), size_t(1));
  QVERIFY(!t.Messages[0].empty());
  QCOMPARE(t.Form.SourceBitmap()->Width(), 256);
  QCOMPARE(t.Form.ResultBitmap()->Width(), 256);
  QVERIFY(t.Form.SourceFileName().empty());

  // Still usable: a generation runs and reports nothing.
  t.Messages.clear();
  t.Click("btnGenerate");
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QCOMPARE(t.Form.ResultBitmap()->GetPixel(0, 0).Alpha, uint8_t(255));
  QVERIFY(t.Form.isVisible());
}

void TMainFormTest::DroppedFileOpensLikeTheButton() {
  TestForm t;
  QVERIFY(t.Show());
  QTemporaryDir dir;
  const QString path = dir.path() + "/dropped.unknown-format";
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.close();

  t.OpenAnswer = path.toStdString();
  t.Click("btnOpenImg");
  QCOMPARE(t.Messages.size(), size_t(1));
  const std::string viaButton = t.Messages[0];
  t.Messages.clear();

  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(path)});
  QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&t.Form, &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&t.Form, &drop);
  QVERIFY(drop.isAccepted());
  QTRY_COMPARE(t.Messages.size(), size_t(1));
  QCOMPARE(t.Messages[0], viaButton);
  QCOMPARE(t.OpenFilters.size(), size_t(1)); // the drop asked no dialog

  // Something that is not a local file is refused.
  QMimeData web;
  web.setUrls({QUrl("https://example.org/relief.bmp")});
  QDragEnterEvent enterWeb(QPoint(100, 100), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
  enterWeb.setAccepted(false);
  QApplication::sendEvent(&t.Form, &enterWeb);
  QVERIFY(!enterWeb.isAccepted());
}

void TMainFormTest::ShortcutsRunTheButtons() {
  TestForm t;
  QVERIFY(t.Show());
  t.Form.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&t.Form));
  QTest::keyClick(&t.Form, Qt::Key_O, Qt::ControlModifier);
  QCOMPARE(t.OpenFilters.size(), size_t(1));
  QTest::keyClick(&t.Form, Qt::Key_G, Qt::ControlModifier);
  t.Form.WaitUntilIdle();
  QCOMPARE(t.Find<QProgressBar>("Bar")->maximum(), 255);
  QTest::keyClick(&t.Form, Qt::Key_S, Qt::ControlModifier);
  QCOMPARE(t.SaveCalls.size(), size_t(1));
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

// Each extension appears in lower and then upper case, whatever its case in the list: JPEG gives
// *.jpeg *.JPEG. A format without extensions gets no entry, and with no formats at all only the
// entry for all files is left.
void TMainFormTest::OpenFilter() {
  struct Case {
    std::vector<TPictureFormat> Formats;
    QString Expected;
  };
  const Case cases[] = {
      {{{"Windows Bitmaps", {"bmp"}}},
       "Toutes les images (*.bmp *.BMP);;Windows Bitmaps (*.bmp *.BMP);;Tous les fichiers (*)"},
      {{{"JPEG", {"jpg", "JPEG"}}, {"Targa", {"tga"}}, {"Vide", {}}},
       "Toutes les images (*.jpg *.JPG *.jpeg *.JPEG *.tga *.TGA);;JPEG (*.jpg *.JPG *.jpeg *.JPEG);;"
       "Targa (*.tga *.TGA);;Tous les fichiers (*)"},
      {{}, "Tous les fichiers (*)"},
  };
  for (const Case& c : cases) QCOMPARE(BuildOpenPictureFilter(c.Formats), c.Expected);
}

void TMainFormTest::ProposedSaveName() {
  const std::pair<std::string, std::string> cases[] = {
      {"", "lightmap.bmp"},
      {"/home/ann/relief.png", "/home/ann/relief_lightmap.bmp"},
      {"/home/ann/relief", "/home/ann/relief_lightmap.bmp"},
      {"/home/ann/terre.ferme.JPG", "/home/ann/terre.ferme_lightmap.bmp"},
      {"relief.bmp", "relief_lightmap.bmp"},
      {"/home/ann/Été 2024/carte.tga", "/home/ann/Été 2024/carte_lightmap.bmp"},
  };
  for (const auto& [source, expected] : cases) QCOMPARE(ProposedLightMapFileName(source), expected);
  QCOMPARE(ProposedNormalMapFileName(""), std::string("normals.png"));
  QCOMPARE(ProposedNormalMapFileName("/home/ann/terre.ferme.JPG"), std::string("/home/ann/terre.ferme_normals.png"));
}

void TMainFormTest::OpenForgetsTheLightMapAndSaveRefuses() {
  TestForm t;
  QVERIFY(t.Show());
  QTemporaryDir dir;
  const QString written = dir.path() + "/lightmap.bmp";
  t.SaveAnswer = written.toStdString();
  // Before any generation there is nothing to save: no dialog, no file.
  QVERIFY(!t.Form.HasLightMap());
  t.Click("btnSaveImg");
  QCOMPARE(t.Messages, std::vector<std::string>{"Aucune lightmap à enregistrer : générez-la d'abord."});
  QVERIFY(t.SaveCalls.empty());
  QVERIFY(!QFile::exists(written));
  t.Messages.clear();

  FillRelief(*t.Form.SourceBitmap());
  t.Click("btnGenerate");
  QVERIFY(t.Form.HasLightMap());
  t.Click("btnSaveImg");
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QVERIFY(QFile::remove(written));

  // Another picture: the old lightmap neither shows nor saves.
  const QString path = dir.path() + "/relief.bmp";
  WriteTestPicture(path, 100, 50);
  t.OpenAnswer = path.toStdString();
  t.Click("btnOpenImg");
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QVERIFY(!t.Form.HasLightMap());
  t.Form.ResultBitmap()->Clear(TKQColor::Create(255, 255, 255));
  QWidget* dest = t.Find("pnlViewDest");
  const QImage shot = dest->grab().toImage();
  const QColor panel = dest->palette().color(dest->backgroundRole());
  for (int y = 0; y < shot.height(); y += 7)
    for (int x = 0; x < shot.width(); x += 7) QCOMPARE(shot.pixelColor(x, y), panel);
  t.Click("btnSaveImg");
  QCOMPARE(t.Messages, std::vector<std::string>{"Aucune lightmap à enregistrer : générez-la d'abord."});
  QCOMPARE(t.SaveCalls.size(), size_t(1));
  QVERIFY(!QFile::exists(written));

  // Generated again, it shows and saves as before.
  t.Messages.clear();
  t.Click("btnGenerate");
  const QImage lit = dest->grab().toImage();
  const TKQColor r = t.Form.ResultBitmap()->GetPixel(10, 10);
  QCOMPARE(lit.pixelColor(int(10.5 * 5.12), int(10.5 * 10.24)), QColor(r.Red, r.Green, r.Blue));
  t.Click("btnSaveImg");
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QVERIFY(QFile::exists(written));
}

// Covers both orders: the file named before the window is shown, and after.
void TMainFormTest::FileNamedAtStartOpens() {
  QTemporaryDir dir;
  const QString path = dir.path() + "/Été relief.bmp";
  const QImage picture = WriteTestPicture(path, 100, 50);
  {
    TestForm t;
    // Called before the show, when the bitmaps do not exist yet, so the opening has to wait for
    // them. The check below waits in its turn. The accented name with a space tests the encoding.
    t.Form.OpenAtStart(FileName(path));
    QVERIFY(t.Show());
    QTRY_COMPARE(t.Form.SourceBitmap()->Width(), 100);
    QVERIFY(SamePixels(*t.Form.SourceBitmap(), picture));
    QCOMPARE(t.Form.ResultBitmap()->Height(), 50);
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  }
  // A file that cannot open says so in the usual box; the window stays as it was.
  TestForm t;
  QVERIFY(t.Show());
  t.Form.OpenAtStart((dir.path() + "/missing.bmp").toStdString());
  QTRY_COMPARE(t.Messages.size(), size_t(1));
  QVERIFY2(t.Messages[0].find("missing.bmp") != std::string::npos, t.Messages[0].c_str());
  QCOMPARE(t.Form.SourceBitmap()->Width(), 256);
}

namespace {
// The key=value lines of the desktop entry's main group.
std::map<QString, QString> DesktopEntry() {
  std::map<QString, QString> entry;
  QFile f(QStringLiteral(RELUMINA_SOURCE_DIR "/app/relumina.desktop"));
  // The caller recognises an unreadable file by the empty map.
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return entry;
  for (const QString& line : QString::fromUtf8(f.readAll()).split('\n')) {
    const int eq = line.indexOf('=');
    // Splits at the first equals sign, so a value may contain others. Group headings and blank
    // lines have none and are skipped.
    if (eq > 0 && !line.startsWith('#')) entry[line.left(eq).trimmed()] = line.mid(eq + 1).trimmed();
  }
  return entry;
}
} // namespace

// Compares the picture types the desktop entry claims with the extensions the library's registry
// knows, so that a new reader is not forgotten in the entry.
void TMainFormTest::DesktopEntryOpensEveryReadableFormat() {
  const std::map<QString, QString> entry = DesktopEntry();
  QVERIFY(!entry.empty());
  // %f stands for a single file, which matches a window that opens one picture.
  QCOMPARE(entry.at("Exec"), QStringLiteral("relumina %f"));
  // The list ends with a semicolon by convention, which would otherwise give an empty last type.
  const QStringList listed = entry.at("MimeType").split(';', Qt::SkipEmptyParts);
  // Every extension the registry reads, as the system's MIME database names it: a file manager then
  // offers the window for it. Extensions the database gives no picture type to are left out.
  QMimeDatabase db;
  const TKQImageFileFormatsList& formats = GetImageFileFormats();
  int checked = 0;
  for (int32_t i = 0; i < formats.Count(); ++i) {
    const QString ext = QString::fromStdString(formats.Format(i).Extension()).toLower();
    // To the MIME database *.raw is a camera's raw photograph: claiming those would put the window
    // before every photo tool; raw heightmaps open from the window or the command line.
    if (ext == QLatin1String("raw")) continue;
    bool typed = false, covered = false;
    for (const QMimeType& m : db.mimeTypesForFileName("picture." + ext)) {
      if (!m.name().startsWith("image/")) continue;
      typed = true;
      // The entry may use any of a type's names, so the aliases count as well as the main name.
      QStringList names = m.aliases();
      names << m.name();
      for (const QString& n : names) covered = covered || listed.contains(n);
    }
    if (!typed) continue;
    ++checked;
    QVERIFY2(covered, qPrintable(ext));
  }
  // Without a minimum, an empty registry or MIME database would pass the loop without checking
  // anything.
  QVERIFY(checked >= 15);
  // The other direction: what the entry lists has to be a type the system knows or at least a
  // picture type.
  for (const QString& type : listed) QVERIFY2(db.mimeTypeForName(type).isValid() || type.startsWith("image/"), qPrintable(type));
}

void TMainFormTest::DesktopEntryValidates() {
  const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
  if (validate.isEmpty()) QSKIP("desktop-file-validate is not installed (desktop-file-utils)");
  QProcess p;
  p.start(validate, {QStringLiteral(RELUMINA_SOURCE_DIR "/app/relumina.desktop")});
  QVERIFY(p.waitForFinished(20000));
  // The tool may print warnings and still exit with 0, so both outputs have to be empty as well.
  const QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
  QVERIFY2(p.exitCode() == 0 && out.trimmed().isEmpty(), qPrintable(out));
}

namespace {
// One non-default value for every lighting setting and option.
void ChangeEverySetting(TestForm& t) {
  t.Find<QSpinBox>("SpinOmbre")->setValue(60);
  t.Find<QDoubleSpinBox>("spinRayAngle")->setValue(30.25);
  t.Find<QDoubleSpinBox>("spinRayHmax")->setValue(250.5);
  t.Find<QDoubleSpinBox>("spinHmax")->setValue(100.75);
  t.Find<QCheckBox>("chkExpMode")->setChecked(true);
  t.Find<QCheckBox>("chkBlur")->setChecked(true);
  t.Find<QDoubleSpinBox>("spinBlurFactor")->setValue(7.5);
  t.ColorButton()->SetButtonColor(TColor(10 | 200 << 8 | 30 << 16));
  t.Find<QCheckBox>("chkKeepAspect")->setChecked(true);
  t.Find<QComboBox>("cmbModel")->setCurrentIndex(1);
  t.Find<QDoubleSpinBox>("spinAzimut")->setValue(123.45);
  t.Find<QCheckBox>("chkShading")->setChecked(false);
  t.Find<QCheckBox>("chkCastShadows")->setChecked(false);
  t.Find<QDoubleSpinBox>("spinSunSize")->setValue(1.5);
  t.Find<TColorButton>("btnSkyLight")->SetButtonColor(TColor(0x505050));
  t.Find<QSpinBox>("spinSkyDirections")->setValue(7);
  t.Find<QCheckBox>("chkWrap")->setChecked(true);
}

void ExpectChangedSettings(const QWidget& form) {
  auto find = [&](const char* name) { return form.findChild<QWidget*>(name); };
  QCOMPARE(qobject_cast<QSpinBox*>(find("SpinOmbre"))->value(), 60);
  QCOMPARE(qobject_cast<QDoubleSpinBox*>(find("spinRayAngle"))->value(), 30.25);
  QCOMPARE(qobject_cast<QDoubleSpinBox*>(find("spinRayHmax"))->value(), 250.5);
  QCOMPARE(qobject_cast<QDoubleSpinBox*>(find("spinHmax"))->value(), 100.75);
  QVERIFY(qobject_cast<QCheckBox*>(find("chkExpMode"))->isChecked());
  QVERIFY(qobject_cast<QCheckBox*>(find("chkBlur"))->isChecked());
  QCOMPARE(qobject_cast<QDoubleSpinBox*>(find("spinBlurFactor"))->value(), 7.5);
  QCOMPARE(qobject_cast<TColorButton*>(find("btnLightColor"))->ButtonColor(), TColor(10 | 200 << 8 | 30 << 16));
  QVERIFY(qobject_cast<QCheckBox*>(find("chkKeepAspect"))->isChecked());
  QCOMPARE(qobject_cast<QComboBox*>(find("cmbModel"))->currentText(), QStringLiteral("Soleil"));
  QCOMPARE(qobject_cast<QDoubleSpinBox*>(find("spinAzimut"))->value(), 123.45);
  QVERIFY(!qobject_cast<QCheckBox*>(find("chkShading"))->isChecked());
  QVERIFY(!qobject_cast<QCheckBox*>(find("chkCastShadows"))->isChecked());
  QCOMPARE(qobject_cast<QDoubleSpinBox*>(find("spinSunSize"))->value(), 1.5);
  QCOMPARE(qobject_cast<TColorButton*>(find("btnSkyLight"))->ButtonColor(), TColor(0x505050));
  QCOMPARE(qobject_cast<QSpinBox*>(find("spinSkyDirections"))->value(), 7);
  QVERIFY(qobject_cast<QCheckBox*>(find("chkWrap"))->isChecked());
  QVERIFY(find("spinAzimut")->isEnabled());
}

void ExpectDefaultLighting(const TestForm& t) {
  QCOMPARE(t.Find<QSpinBox>("SpinOmbre")->value(), 127);
  QCOMPARE(t.Find<QDoubleSpinBox>("spinRayAngle")->value(), 45.0);
  QCOMPARE(t.Find<QDoubleSpinBox>("spinRayHmax")->value(), 400.0);
  QCOMPARE(t.Find<QDoubleSpinBox>("spinHmax")->value(), 40.0);
  QVERIFY(!t.Find<QCheckBox>("chkExpMode")->isChecked());
  QVERIFY(!t.Find<QCheckBox>("chkBlur")->isChecked());
  QCOMPARE(t.Find<QDoubleSpinBox>("spinBlurFactor")->value(), 4.0);
  QCOMPARE(t.ColorButton()->ButtonColor(), TColor(0x4F4F4F));
  QCOMPARE(t.Find<QComboBox>("cmbModel")->currentText(), QStringLiteral("Rayons depuis la gauche"));
  QCOMPARE(t.Find<QDoubleSpinBox>("spinAzimut")->value(), 315.0);
  QVERIFY(t.Find<QCheckBox>("chkShading")->isChecked());
  QVERIFY(t.Find<QCheckBox>("chkCastShadows")->isChecked());
  QCOMPARE(t.Find<QDoubleSpinBox>("spinSunSize")->value(), 0.0);
  QCOMPARE(t.Find<TColorButton>("btnSkyLight")->ButtonColor(), TColor(0));
  QCOMPARE(t.Find<QSpinBox>("spinSkyDirections")->value(), 16);
  QVERIFY(!t.Find<QCheckBox>("chkWrap")->isChecked());
  QVERIFY(!t.Find("spinAzimut")->isEnabled());
}

} // namespace

void TMainFormTest::SettingsSurviveARestart() {
  QTemporaryDir dir;
  QVERIFY(QDir(dir.path()).mkpath("in") && QDir(dir.path()).mkpath("out"));
  const QString picture = dir.path() + "/in/relief.bmp";
  WriteTestPicture(picture, 20, 10);
  {
    TestForm t;
    QVERIFY(t.Show());
    ChangeEverySetting(t);
    t.OpenAnswer = picture.toStdString();
    t.Click("btnOpenImg");
    t.Click("btnGenerate");
    t.SaveAnswer = (dir.path() + "/out/mine.bmp").toStdString();
    t.Click("btnSaveImg");
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
    QCOMPARE(t.Form.OpenFolder(), (dir.path() + "/in").toStdString());
    QVERIFY(t.Form.close());
  }
  // The next run (same user) starts where this one stopped, the dialogs in the last folders.
  TMainForm again;
  std::vector<std::string> proposed;
  again.SavePictureDialog = [&](const std::string& p, const QString&, const QString&) {
    proposed.push_back(p);
    return std::optional<TSaveChoice>();
  };
  QCOMPARE(again.OpenFolder(), (dir.path() + "/in").toStdString());
  QCOMPARE(again.SaveFolder(), (dir.path() + "/out").toStdString());
  ExpectChangedSettings(again);
  auto find = [&](const char* name) { return again.findChild<QWidget*>(name); };
  QVERIFY(!qobject_cast<QCheckBox*>(find("chkLivePreview"))->isChecked());
  // A new picture's lightmap is proposed in the folder of the last save.
  again.show();
  QVERIFY(QTest::qWaitForWindowExposed(&again));
  again.OpenPicture(picture.toStdString());
  again.btnGenerateClick();
  again.btnSaveImgClick();
  again.WaitUntilIdle();
  QCOMPARE(proposed, std::vector<std::string>{(dir.path() + "/out/relief_lightmap.bmp").toStdString()});
  again.close();
}

void TMainFormTest::StoredValuesThatDoNotReadAreIgnored() {
  {
    const std::unique_ptr<QSettings> s = OpenWindowSettings();
    s->setValue("lighting/rayAngle", "beaucoup");
    s->setValue("lighting/shadow", "12.5");
    s->setValue("lighting/expMode", "oui");
    s->setValue("lighting/light", "rouge");
    s->setValue("lighting/rayMaxHeight", "inf");
    // Out of range: the control's range decides.
    s->setValue("lighting/reliefMaxHeight", "1000");
    s->setValue("lighting/blurFactor", "-3");
  }
  TMainForm f;
  auto find = [&](const char* name) { return f.findChild<QWidget*>(name); };
  QCOMPARE(qobject_cast<QDoubleSpinBox*>(find("spinRayAngle"))->value(), 45.0);
  QCOMPARE(qobject_cast<QSpinBox*>(find("SpinOmbre"))->value(), 127);
  QVERIFY(!qobject_cast<QCheckBox*>(find("chkExpMode"))->isChecked());
  QCOMPARE(qobject_cast<TColorButton*>(find("btnLightColor"))->ButtonColor(), TColor(0x4F4F4F));
  QCOMPARE(qobject_cast<QDoubleSpinBox*>(find("spinRayHmax"))->value(), 400.0);
  QCOMPARE(qobject_cast<QDoubleSpinBox*>(find("spinHmax"))->value(), 255.0);
  QCOMPARE(qobject_cast<QDoubleSpinBox*>(find("spinBlurFactor"))->value(), 1.0);
}

void TMainFormTest::ReliefHeightUnderItsFormerKeyIsKept() {
  OpenWindowSettings()->setValue("lighting/reliefMaxHeight", "100");
  {
    TMainForm f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QCOMPARE(f.findChild<QDoubleSpinBox*>("spinHmax")->value(), 100.0);
    QVERIFY(f.close());
  }
  {
    const std::unique_ptr<QSettings> s = OpenWindowSettings();
    QCOMPARE(s->value("lighting/HMax").toDouble(), 100.0);
    QVERIFY(!s->contains("lighting/reliefMaxHeight"));
    // A former key left beside the current one does not win.
    s->setValue("lighting/reliefMaxHeight", "7");
  }
  TMainForm again;
  QCOMPARE(again.findChild<QDoubleSpinBox*>("spinHmax")->value(), 100.0);
}

void TMainFormTest::DefaultsButtonRestoresTheLighting() {
  TestForm t;
  QVERIFY(t.Show());
  ChangeEverySetting(t);
  t.Find<QCheckBox>("chkLivePreview")->setChecked(true);
  int generations = 0;
  QObject::connect(&t.Form, &TMainForm::LightMapGenerated, [&] { ++generations; });
  QCoreApplication::processEvents();
  t.Form.WaitUntilIdle();
  generations = 0;
  t.Button("btnDefaults")->click();
  ExpectDefaultLighting(t);
  // The options are the user's way of working, not lighting: they stay.
  QVERIFY(t.Find<QCheckBox>("chkKeepAspect")->isChecked());
  QVERIFY(t.Find<QCheckBox>("chkLivePreview")->isChecked());
  // Sixteen settings changed at once, one preview.
  QTRY_COMPARE(generations, 1);
  QTest::qWait(20);
  QCOMPARE(generations, 1);
  // Stored as well once the window closes.
  QVERIFY(t.Form.close());
  TMainForm again;
  QCOMPARE(again.findChild<QDoubleSpinBox*>("spinRayAngle")->value(), 45.0);
  QCOMPARE(again.findChild<TColorButton*>("btnLightColor")->ButtonColor(), TColor(0x4F4F4F));
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

// Goes through every named control in the window, so a new one without a tooltip fails here
// without the test being changed.
void TMainFormTest::EveryControlExplainsItself() {
  TestForm t;
  QVERIFY(t.Show());
  const QLocale french(QLocale::French);
  int controls = 0;
  for (QWidget* w : t.Form.findChildren<QWidget*>()) {
    const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
                         qobject_cast<QComboBox*>(w) || qobject_cast<TPaintPanel*>(w) || qobject_cast<QProgressBar*>(w);
    // Skips the widgets Qt makes for itself inside the others: they have no name or one that
    // starts with qt_.
    if (!control || w->objectName().isEmpty() || w->objectName().startsWith("qt_")) continue;
    ++controls;
    QVERIFY2(w->toolTip().size() > 20, qPrintable(w->objectName()));
    // A number's tooltip gives its range as the user reads numbers in French.
    auto range = [&](double lo, double hi) {
      QLocale l = french;
      // Without this, 10000 would be written with a separator between its thousands and not match
      // the tooltip.
      l.setNumberOptions(QLocale::OmitGroupSeparator);
      // Six significant digits drop the needless zeros but keep the fraction: the azimuth gives de
      // 0 à 359,99.
      return QStringLiteral("de %1 à %2").arg(l.toString(lo, 'g', 6), l.toString(hi, 'g', 6));
    };
    if (auto* s = qobject_cast<QSpinBox*>(w))
      QVERIFY2(w->toolTip().contains(range(s->minimum(), s->maximum())), qPrintable(w->toolTip()));
    if (auto* s = qobject_cast<QDoubleSpinBox*>(w))
      QVERIFY2(w->toolTip().contains(range(s->minimum(), s->maximum())), qPrintable(w->toolTip()));
  }
  // A minimum, so that a search that finds nothing does not pass.
  QVERIFY(controls >= 16);
  // What limits the light's reach to the right is said where it is set.
  QVERIFY(t.Find("spinRayHmax")->toolTip().contains("droite"));
}

void TMainFormTest::QtDialogsSpeakFrench() {
  QTranslator* translator = InstallQtFrenchTranslation();
  if (!translator) QSKIP("Qt's French translation (qtbase_fr.qm, qt6-translations-l10n) is not installed");
  // Built after the translation is installed, since the button texts are looked up when the box is
  // made.
  QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Open | QDialogButtonBox::Save);
  // The ampersand marks the shortcut letter and is not part of the visible word.
  QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text().remove('&'), QStringLiteral("Annuler"));
  QCOMPARE(buttons.button(QDialogButtonBox::Open)->text().remove('&'), QStringLiteral("Ouvrir"));
  QCOMPARE(buttons.button(QDialogButtonBox::Save)->text().remove('&'), QStringLiteral("Enregistrer"));
  // Taken out again so that later tests see the application as it was.
  QCoreApplication::removeTranslator(translator);
  delete translator;
}

// With the live preview on, a change only asks for a generation, which runs once when control
// returns to the event loop. The test counts the LightMapGenerated signals.
void TMainFormTest::LivePreviewGeneratesOncePerTurn() {
  TestForm t;
  QVERIFY(t.Show());
  FillRelief(*t.Form.SourceBitmap());
  int generations = 0;
  QObject::connect(&t.Form, &TMainForm::LightMapGenerated, [&] { ++generations; });
  // Unchecked: changes wait for the button.
  t.Find<QSpinBox>("SpinOmbre")->setValue(60);
  // Gives a preview that should not happen the time to happen.
  QTest::qWait(20);
  QCOMPARE(generations, 0);
  QCOMPARE(t.Form.windowTitle(), QStringLiteral("Relumina"));

  t.Find<QCheckBox>("chkLivePreview")->setChecked(true);
  // Ticking the box is itself enough for a first preview, without another change.
  QTRY_COMPARE(generations, 1);
  QVERIFY(t.Form.windowTitle().startsWith("Temps : "));

  // Several changes in one turn of the event loop: one generation, with all of them.
  t.Form.setWindowTitle("Relumina");
  t.Find<QDoubleSpinBox>("spinRayAngle")->setValue(30.25);
  t.Find<QDoubleSpinBox>("spinHmax")->setValue(100.75);
  t.Find<QCheckBox>("chkExpMode")->setChecked(true);
  t.ColorButton()->SetButtonColor(TColor(200 | 120 << 8 | 40 << 16));
  // Still one, because the event loop has not run since the changes.
  QCOMPARE(generations, 1);
  QTRY_COMPARE(generations, 2);
  QTest::qWait(20);
  QCOMPARE(generations, 2);
  QVERIFY(t.Form.windowTitle().startsWith("Temps : "));
  TKQCustomBitmap expected(256, 256);
  // The shadow of 60 was set while the preview was off, and it counts all the same: a preview uses
  // all current settings, not just the changed ones. 400 is the untouched default.
  CastLightRays(*t.Form.SourceBitmap(), expected, 60, 30.25f, 400.0f, 100.75f, TKQColor::Create(200, 120, 40), true,
                nullptr);
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), expected));

  // Each setting kind counts, the blur's too.
  for (auto change : std::vector<std::function<void()>>{
           [&] { t.Find<QDoubleSpinBox>("spinRayHmax")->setValue(300); },
           [&] { t.Find<QCheckBox>("chkBlur")->setChecked(true); },
           [&] { t.Find<QDoubleSpinBox>("spinBlurFactor")->setValue(2); },
       }) {
    const int before = generations;
    change();
    // Waiting for each one separately keeps the changes from falling into the same turn.
    QTRY_COMPARE(generations, before + 1);
  }
  // Unchecked again: no more.
  t.Find<QCheckBox>("chkLivePreview")->setChecked(false);
  t.Find<QSpinBox>("SpinOmbre")->setValue(61);
  QTest::qWait(20);
  // One for ticking the box, one for the four changes together and three single ones make five;
  // the change to 61 adds none.
  QCOMPARE(generations, 5);
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

void TMainFormTest::KeepAspectRatioCentresTheViews() {
  QTemporaryDir dir;
  struct Case {
    int W, H;
    QRect Picture; // where the picture lies in the 512 × 512 panel
  };
  const Case cases[] = {{100, 50, {0, 128, 512, 256}}, {50, 100, {128, 0, 256, 512}}, {64, 64, {0, 0, 512, 512}}};
  for (const Case& c : cases) {
    TestForm t;
    QVERIFY(t.Show());
    const QString path = dir.path() + QString("/relief%1x%2.bmp").arg(c.W).arg(c.H);
    const QImage picture = WriteTestPicture(path, c.W, c.H);
    t.OpenAnswer = path.toStdString();
    t.Click("btnOpenImg");
    t.Click("btnGenerate");
    t.Find<QCheckBox>("chkKeepAspect")->setChecked(true);
    // The panel colour shows around the picture: make it one no picture pixel has.
    for (const char* name : {"pnlViewSrc", "pnlViewDest"}) {
      QWidget* p = t.Find(name);
      QPalette pal = p->palette();
      pal.setColor(p->backgroundRole(), QColor(1, 2, 3));
      p->setPalette(pal);
    }
    const QImage src = t.Find("pnlViewSrc")->grab().toImage();
    const QImage dest = t.Find("pnlViewDest")->grab().toImage();
    QCOMPARE(t.Form.SourceView()->Width(), c.Picture.width());
    QCOMPARE(t.Form.SourceView()->Height(), c.Picture.height());
    QCOMPARE(t.Form.ResultView()->Width(), c.Picture.width());
    const double scale = double(c.Picture.width()) / c.W;
    for (int y = 0; y < 512; y += 5)
      for (int x = 0; x < 512; x += 5) {
        const QPoint at(x, y);
        if (!c.Picture.contains(at)) {
          QCOMPARE(src.pixelColor(at), QColor(1, 2, 3));
          QCOMPARE(dest.pixelColor(at), QColor(1, 2, 3));
        }
      }
    for (int y = 0; y < c.H; y += 3)
      for (int x = 0; x < c.W; x += 3) {
        const QPoint at(c.Picture.left() + int((x + 0.5) * scale), c.Picture.top() + int((y + 0.5) * scale));
        QCOMPARE(src.pixelColor(at), picture.pixelColor(x, y));
        const TKQColor r = t.Form.ResultBitmap()->GetPixel(x, y);
        QCOMPARE(dest.pixelColor(at), QColor(r.Red, r.Green, r.Blue));
      }
    // Unchecked: stretched to the whole panel again.
    t.Find<QCheckBox>("chkKeepAspect")->setChecked(false);
    t.Find("pnlViewSrc")->grab();
    QCOMPARE(t.Form.SourceView()->Width(), 512);
    QCOMPARE(t.Form.SourceView()->Height(), 512);
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  }
}

void TMainFormTest::ViewerShowsFullResolutionAndFollows() {
  TestForm t;
  QVERIFY(t.Show());
  FillRelief(*t.Form.SourceBitmap());
  t.Click("btnGenerate");
  QTest::mouseDClick(t.Find("pnlViewDest"), Qt::LeftButton, {}, QPoint(100, 100));
  TPictureViewer* viewer = t.Form.ResultViewer();
  QVERIFY(viewer);
  QVERIFY(QTest::qWaitForWindowExposed(viewer));
  QCOMPARE(viewer->windowTitle(), QStringLiteral("Lightmap — 256 × 256"));
  TPictureArea* area = viewer->Area();
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), area->Picture()));

  // Fitted: the whole picture, centred.
  QVERIFY(area->Fitted());
  const double fit = std::min(area->width() / 256.0, area->height() / 256.0);
  QCOMPARE(area->Scale(), fit);
  QCOMPARE(area->Offset(), QPointF((area->width() - 256 * fit) / 2, (area->height() - 256 * fit) / 2));

  // 1:1: one picture pixel per screen pixel.
  viewer->ActualSizeButton()->click();
  QCOMPARE(area->Scale(), 1.0);
  const QPoint o = area->Offset().toPoint();
  QCOMPARE(area->Offset(), QPointF(o));
  const QImage shot = area->grab().toImage();
  for (const QPoint p : {QPoint(0, 0), QPoint(40, 17), QPoint(255, 255), QPoint(128, 3)}) {
    const QPoint at = o + p;
    if (!area->rect().contains(at)) continue;
    const TKQColor c = t.Form.ResultBitmap()->GetPixel(p.x(), p.y());
    QCOMPARE(shot.pixelColor(at), QColor(c.Red, c.Green, c.Blue));
  }

  // The wheel zooms around the cursor: the picture point under it stays there.
  const QPointF cursor(area->width() * 0.3, area->height() * 0.6);
  const QPointF under = area->PicturePoint(cursor);
  for (const auto& [delta, factor] : {std::pair{120, 1.25}, std::pair{240, 1.5625}, std::pair{-120, 0.8}}) {
    const double before = area->Scale();
    QWheelEvent wheel(cursor, area->mapToGlobal(cursor), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(area, &wheel);
    QVERIFY(qAbs(area->Scale() - before * factor) < 1e-9);
    const QPointF now = area->PicturePoint(cursor);
    QVERIFY2(qAbs(now.x() - under.x()) < 1e-6 && qAbs(now.y() - under.y()) < 1e-6,
             qPrintable(QString("%1,%2 vs %3,%4").arg(now.x()).arg(now.y()).arg(under.x()).arg(under.y())));
  }
  QVERIFY(!area->Fitted());

  // Dragging moves the picture with the mouse.
  const QPointF start = area->Offset();
  const QPointF from(50, 50), to(80, 35);
  QMouseEvent press(QEvent::MouseButtonPress, from, area->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(area, &press);
  QMouseEvent move(QEvent::MouseMove, to, area->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(area, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, area->mapToGlobal(to), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(area, &release);
  QCOMPARE(area->Offset(), start + (to - from));

  // It follows regenerations, keeping where the user looks.
  const double scale = area->Scale();
  t.Find<QSpinBox>("SpinOmbre")->setValue(20);
  t.Click("btnGenerate");
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), area->Picture()));
  QCOMPARE(area->Scale(), scale);
  viewer->FitButton()->click();
  QCOMPARE(area->Scale(), fit);

  // A new picture: the source's viewer shows it, the lightmap's is empty until the next generation.
  QTest::mouseDClick(t.Find("pnlViewSrc"), Qt::LeftButton, {}, QPoint(10, 10));
  TPictureViewer* sourceViewer = t.Form.SourceViewer();
  QVERIFY(sourceViewer && sourceViewer != viewer);
  QVERIFY(SamePixels(*t.Form.SourceBitmap(), sourceViewer->Area()->Picture()));
  QTemporaryDir dir;
  const QString path = dir.path() + "/relief.bmp";
  WriteTestPicture(path, 100, 50);
  t.OpenAnswer = path.toStdString();
  t.Click("btnOpenImg");
  QVERIFY(SamePixels(*t.Form.SourceBitmap(), sourceViewer->Area()->Picture()));
  QVERIFY(area->Picture().isNull());
  QCOMPARE(viewer->windowTitle(), QStringLiteral("Lightmap — aucune image"));
  t.Click("btnGenerate");
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), area->Picture()));
  QCOMPARE(viewer->windowTitle(), QStringLiteral("Lightmap — 100 × 50"));

  // Closed, it is gone; closing the main window closes the others.
  viewer->close();
  QTRY_VERIFY(t.Form.ResultViewer() == nullptr);
  QVERIFY(t.Form.close());
  QTRY_VERIFY(t.Form.SourceViewer() == nullptr);
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

void TMainFormTest::SunControlsOnlyForTheSun() {
  TestForm t;
  QVERIFY(t.Show());
  auto* model = t.Find<QComboBox>("cmbModel");
  QCOMPARE(model->count(), 2);
  QCOMPARE(model->itemText(0), QStringLiteral("Rayons depuis la gauche"));
  QCOMPARE(model->itemText(1), QStringLiteral("Soleil"));
  QCOMPARE(model->currentIndex(), 0);
  QVERIFY(t.Find<QCheckBox>("chkShading")->isChecked());
  QVERIFY(t.Find<QCheckBox>("chkCastShadows")->isChecked());
  const char* sunOnly[] = {"lblAzimut",    "spinAzimut",  "chkShading",       "chkCastShadows",    "lblElevation",
                           "spinElevation", "lblSunSize", "spinSunSize",      "lblSkyLight",       "btnSkyLight",
                           "lblSkyDirections", "spinSkyDirections", "chkWrap", "lblSunTime", "edtSunTime",
                           "lblLatitude", "spinLatitude", "lblLongitude", "spinLongitude", "btnSunFromTime"};
  const char* edgeOnly[] = {"lblRayHmax", "spinRayHmax", "lblRayAngle", "spinRayAngle"};
  // Everything else stays as it is whatever the model.
  const char* always[] = {"SpinOmbre", "spinHmax", "chkExpMode", "chkBlur", "spinBlurFactor", "btnLightColor",
                          "cmbModel", "btnGenerate"};
  for (int index : {0, 1, 0}) {
    model->setCurrentIndex(index);
    for (const char* name : sunOnly) QVERIFY2(t.Find(name)->isEnabled() == (index == 1), name);
    for (const char* name : edgeOnly) QVERIFY2(t.Find(name)->isEnabled() == (index == 0), name);
    for (const char* name : always) QVERIFY2(t.Find(name)->isEnabled(), name);
  }
  // The sun takes a relief of up to 1 000 000 pixel widths, the rays from the left 255: leaving
  // the sun brings a higher one down to 255.
  auto* relief = t.Find<QDoubleSpinBox>("spinHmax");
  model->setCurrentIndex(1);
  relief->setValue(2000000);
  QCOMPARE(relief->value(), 1000000.0);
  relief->setValue(5000);
  QCOMPARE(relief->value(), 5000.0);
  model->setCurrentIndex(0);
  QCOMPARE(relief->maximum(), 255.0);
  QCOMPARE(relief->value(), 255.0);
  // A model stored by an older or edited file that no item has: the default stays.
  // A sun is a point (0) or at least 0.1° wide.
  auto* size = t.Find<QDoubleSpinBox>("spinSunSize");
  for (const auto& [typed, kept] : {std::pair{0.05, 0.1}, std::pair{0.01, 0.1}, std::pair{0.0, 0.0},
                                    std::pair{0.1, 0.1}, std::pair{29.99, 29.99}, std::pair{31.0, 30.0}}) {
    size->setValue(typed);
    QCOMPARE(size->value(), kept);
  }
  size->setValue(0.1);
  size->stepDown();
  QCOMPARE(size->value(), 0.0);
  OpenWindowSettings()->setValue("lighting/model", "lune");
  TMainForm f;
  QCOMPARE(f.findChild<QComboBox*>("cmbModel")->currentIndex(), 0);
  QVERIFY(!f.findChild<QWidget*>("spinAzimut")->isEnabled());
  OpenWindowSettings()->setValue("lighting/model", "sun");
  OpenWindowSettings()->setValue("lighting/HMax", "5000");
  TMainForm g;
  QCOMPARE(g.findChild<QComboBox*>("cmbModel")->currentIndex(), 1);
  // A stored sun's relief above 255 is kept.
  QCOMPARE(g.findChild<QDoubleSpinBox*>("spinHmax")->value(), 5000.0);
  QVERIFY(g.findChild<QWidget*>("spinAzimut")->isEnabled());
}

void TMainFormTest::SunSettingsReachTheComputation() {
  TestForm t;
  QVERIFY(t.Show());
  TKQCustomBitmap& source = *t.Form.SourceBitmap();
  FillRelief(source);
  t.Find<QSpinBox>("SpinOmbre")->setValue(60);
  t.Find<QDoubleSpinBox>("spinRayAngle")->setValue(60.25);
  t.Find<QDoubleSpinBox>("spinHmax")->setValue(100.75);
  t.ColorButton()->SetButtonColor(TColor(200 | 120 << 8 | 40 << 16));
  t.Find<QComboBox>("cmbModel")->setCurrentIndex(1);
  auto* bar = t.Find<TProgressBar>("Bar");

  struct Case {
    double Azimuth;
    bool Shading, CastShadows, ExpMode;
    double SunSize = 0;
    TColor SkyLight = 0;
    int SkyDirections = 16;
    bool Wrap = false;
  };
  const Case cases[] = {{123.45, true, true, false},
                        {123.45, false, true, false},
                        {123.45, true, false, false},
                        {315, true, true, true},
                        {0, false, true, false},
                        {359.99, true, true, false},
                        {359.99, true, true, false, 2.25},
                        {359.99, true, true, false, 2.25, 0x102030},
                        {359.99, true, true, false, 2.25, 0x102030, 5},
                        {359.99, true, true, false, 2.25, 0x102030, 5, true},
                        {359.99, true, true, false, 0, 0, 16, true}};
  std::vector<std::vector<uint8_t>> seen;
  for (const Case& c : cases) {
    t.Find<QDoubleSpinBox>("spinAzimut")->setValue(c.Azimuth);
    t.Find<QCheckBox>("chkShading")->setChecked(c.Shading);
    t.Find<QCheckBox>("chkCastShadows")->setChecked(c.CastShadows);
    t.Find<QCheckBox>("chkExpMode")->setChecked(c.ExpMode);
    t.Find<QDoubleSpinBox>("spinSunSize")->setValue(c.SunSize);
    t.Find<TColorButton>("btnSkyLight")->SetButtonColor(c.SkyLight);
    t.Find<QSpinBox>("spinSkyDirections")->setValue(c.SkyDirections);
    t.Find<QCheckBox>("chkWrap")->setChecked(c.Wrap);
    TSunLightParams p;
    p.Shadow = 60;
    p.Angle = 60.25f;
    p.HMax = 100.75f;
    p.Light = TKQColor::Create(200, 120, 40);
    p.ExpMode = c.ExpMode;
    p.Azimuth = c.Azimuth;
    p.Shading = c.Shading ? TSunShading::Diffuse : TSunShading::None;
    p.CastShadows = c.CastShadows;
    p.SunSize = c.SunSize;
    p.SkyLight = TKQColor::FromColor(c.SkyLight);
    p.SkyDirections = c.SkyDirections;
    p.Wrap = c.Wrap;
    TKQCustomBitmap expected(256, 256);
    CastSunLight(source, expected, p, nullptr);
    t.Click("btnGenerate");
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
    QVERIFY2(SamePixels(*t.Form.ResultBitmap(), expected), qPrintable(QString::number(c.Azimuth)));
    QCOMPARE(bar->maximum(), 255);
    QCOMPARE(bar->value(), 0);
    QVERIFY(t.Form.windowTitle().startsWith("Temps : "));
    QVERIFY(t.Form.HasLightMap());
    const uint8_t* px = reinterpret_cast<const uint8_t*>(expected.Pixels());
    seen.emplace_back(px, px + expected.Size());
  }
  // Each setting in the table changed the lightmap, so each one reached it.
  for (size_t i = 1; i < seen.size(); ++i) QVERIFY2(seen[i] != seen[i - 1], qPrintable(QString::number(i)));
  // The azimuth's fraction too.
  TSunLightParams whole;
  whole.Shadow = 60;
  whole.Angle = 60.25f;
  whole.HMax = 100.75f;
  whole.Light = TKQColor::Create(200, 120, 40);
  whole.Azimuth = 123;
  TKQCustomBitmap rounded(256, 256), fraction(256, 256);
  CastSunLight(source, rounded, whole, nullptr);
  whole.Azimuth = 123.45;
  CastSunLight(source, fraction, whole, nullptr);
  QVERIFY(!SamePixels(rounded, fraction));

  // The blur applies after the sun as after the rays.
  t.Find<QDoubleSpinBox>("spinSunSize")->setValue(0);
  t.Find<QCheckBox>("chkWrap")->setChecked(false);
  t.Find<QCheckBox>("chkBlur")->setChecked(true);
  t.Click("btnGenerate");
  TKQBitmap blurred(1, 1);
  blurred.SetSize(256, 256);
  whole.Azimuth = 359.99;
  whole.Shading = TSunShading::Diffuse;
  CastSunLight(source, blurred, whole, nullptr);
  blurred.BlurFilter().BoxBlur(4);
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), blurred));

  // Back to the rays from the left: the azimuth no longer matters.
  t.Find<QComboBox>("cmbModel")->setCurrentIndex(0);
  t.Find<QCheckBox>("chkBlur")->setChecked(false);
  t.Click("btnGenerate");
  TKQCustomBitmap edge(256, 256);
  CastLightRays(source, edge, 60, 60.25f, 400.0f, 100.75f, TKQColor::Create(200, 120, 40), false, nullptr);
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), edge));
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

// The sun's elevation is 90° minus the rays' angle, each field following the other; the sun lights
// at the elevation typed, a restart and "Valeurs par défaut" bring both back together.
void TMainFormTest::ElevationFollowsTheAngle() {
  {
    TestForm t;
    QVERIFY(t.Show());
    auto* angle = t.Find<QDoubleSpinBox>("spinRayAngle");
    auto* elevation = t.Find<QDoubleSpinBox>("spinElevation");
    QCOMPARE(elevation->value(), 45.0);
    const std::pair<double, double> byAngle[] = {{30.25, 59.75}, {89, 1}, {1, 89}, {60, 30}};
    for (const auto& [a, e] : byAngle) {
      angle->setValue(a);
      QCOMPARE(elevation->value(), e);
    }
    const std::pair<double, double> byElevation[] = {{10.5, 79.5}, {89, 1}, {1, 89}, {30, 60}};
    for (const auto& [e, a] : byElevation) {
      elevation->setValue(e);
      QCOMPARE(angle->value(), a);
      QCOMPARE(elevation->value(), e);
    }
    // A hillshade user's 30° of altitude reaches the sun model as 30° above the horizon.
    FillRelief(*t.Form.SourceBitmap());
    t.Find<QComboBox>("cmbModel")->setCurrentIndex(1);
    elevation->setValue(30);
    t.Click("btnGenerate");
    TSunLightParams p;
    p.Angle = 60;
    TKQCustomBitmap expected(256, 256), other(256, 256);
    CastSunLight(*t.Form.SourceBitmap(), expected, p, nullptr);
    p.Angle = 30;
    CastSunLight(*t.Form.SourceBitmap(), other, p, nullptr);
    QVERIFY(!SamePixels(expected, other));
    QVERIFY(SamePixels(*t.Form.ResultBitmap(), expected));
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
    elevation->setValue(20);
    QVERIFY(t.Form.close());
  }
  {
    TMainForm again;
    QCOMPARE(again.findChild<QDoubleSpinBox*>("spinElevation")->value(), 20.0);
    QCOMPARE(again.findChild<QDoubleSpinBox*>("spinRayAngle")->value(), 70.0);
    again.btnDefaultsClick();
    QCOMPARE(again.findChild<QDoubleSpinBox*>("spinElevation")->value(), 45.0);
  }
}

// A load in progress leaves the window alive: timers fire, panels repaint, the bar shows the
// reader's progress; a generation and a save asked meanwhile wait for it and then run, in order, on
// the picture it loaded.
void TMainFormTest::LoadRunsWhileTheEventLoopTurns() {
  RegisterImageFileFormat("reluminawait", "Image de test", TWaitingTestImage::ClassType());
  struct Unregister {
    ~Unregister() {
      TWaitingTestImage::Released = true;
      UnregisterImageFileFormat(TWaitingTestImage::ClassType());
    }
  } unregister;
  TWaitingTestImage::Started = false;
  TWaitingTestImage::Released = false;
  QTemporaryDir dir;
  const QString path = dir.path() + "/relief.reluminawait";
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.close();

  TestForm t;
  QVERIFY(t.Show());
  int generations = 0;
  QObject::connect(&t.Form, &TMainForm::LightMapGenerated, [&] { ++generations; });
  t.Form.OpenPicture(path.toStdString());
  QVERIFY(t.Form.Busy());
  QTRY_VERIFY(TWaitingTestImage::Started);
  bool fired = false;
  QTimer::singleShot(5, [&] { fired = true; });
  QTRY_VERIFY(fired);
  TPaintCounter paints;
  QWidget* src = t.Find("pnlViewSrc");
  src->installEventFilter(&paints);
  src->update();
  QTRY_VERIFY(paints.Paints > 0);
  QTRY_COMPARE(t.Find<QProgressBar>("Bar")->value(), 40);
  // Asked while the load runs: they wait.
  QTemporaryDir out;
  t.SaveAnswer = (out.path() + "/lit.png").toStdString();
  t.Button("btnGenerate")->click();
  t.Button("btnSaveImg")->click();
  QTest::qWait(30);
  QVERIFY(t.Form.Busy());
  QCOMPARE(generations, 0);
  QVERIFY(t.SaveCalls.empty());
  QCOMPARE(t.Form.SourceBitmap()->Width(), 256);
  QVERIFY(t.Form.SourceFileName().empty());

  TWaitingTestImage::Released = true;
  t.Form.WaitUntilIdle();
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QCOMPARE(t.Form.SourceBitmap()->Width(), 3);
  QCOMPARE(t.Form.SourceFileName(), path.toStdString());
  QCOMPARE(generations, 1);
  TKQCustomBitmap expected(3, 2);
  CastLightRays(*t.Form.SourceBitmap(), expected, 127, 45.0f, 400.0f, 40.0f, TKQColor::Create(79, 79, 79), false,
                nullptr);
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), expected));
  QCOMPARE(t.SaveCalls.size(), size_t(1));
  QVERIFY(SamePixels(expected, QImage(out.path() + "/lit.png", "PNG")));
  QCOMPARE(t.Find<QProgressBar>("Bar")->value(), 0);
}

// Closing the window while a save runs waits for it: the file is whole, nothing else is left.
// Closing during a generation stops it.
void TMainFormTest::CloseDuringASaveLeavesAWholeFile() {
  QTemporaryDir dir;
  const QString path = dir.path() + "/big.png";
  TKQCustomBitmap saved(1, 1);
  {
    TestForm t;
    QVERIFY(t.Show());
    FillRelief(*t.Form.SourceBitmap());
    t.Form.SourceBitmap()->SetSize(1536, 1536);
    FillRelief(*t.Form.SourceBitmap());
    t.Form.ResultBitmap()->SetSize(1536, 1536);
    t.Click("btnGenerate");
    CopyPixels(*t.Form.ResultBitmap(), saved);
    t.SaveAnswer = path.toStdString();
    t.Button("btnSaveImg")->click();
    // The save's end is shown by the event loop, which has not turned yet.
    QVERIFY(t.Form.Busy());
    QVERIFY(t.Form.close());
    QVERIFY(!t.Form.Busy());
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  }
  QVERIFY(SamePixels(saved, QImage(path, "PNG")));
  QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"big.png"});

  // A generation asked while another runs replaces it; closing during one stops it. Either way
  // what shows is the last one asked, and nothing is reported.
  TestForm t;
  QVERIFY(t.Show());
  t.Form.SourceBitmap()->SetSize(1536, 1536);
  FillRelief(*t.Form.SourceBitmap());
  t.Form.ResultBitmap()->SetSize(1536, 1536);
  t.Find<QComboBox>("cmbModel")->setCurrentIndex(1);
  t.Button("btnGenerate")->click();
  t.Find<QDoubleSpinBox>("spinAzimut")->setValue(100);
  t.Click("btnGenerate");
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QVERIFY(t.Form.HasLightMap());
  TSunLightParams p;
  p.Azimuth = 100;
  TKQCustomBitmap expected(1536, 1536);
  CastSunLight(*t.Form.SourceBitmap(), expected, p, nullptr);
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), expected));
  t.Button("btnGenerate")->click();
  QVERIFY(t.Form.Busy());
  QVERIFY(t.Form.close());
  QVERIFY(!t.Form.Busy());
  QVERIFY(t.Form.ResultBitmap() == nullptr);
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

// Against a plain oracle: each source pixel repeated target-size times along each axis, so that a
// target pixel covers a whole block of the repeated picture, whose mean it must be.
void TMainFormTest::ViewReductionIsTheAreaMean() {
  struct Case {
    int SW, SH, TW, TH;
  };
  const Case cases[] = {{7, 5, 3, 2}, {16, 16, 4, 4}, {5, 9, 5, 4}, {3, 3, 7, 5}, {1, 1, 1, 1}, {64, 3, 9, 1}};
  uint32_t seed = 12345;
  for (const Case& c : cases) {
    TKQCustomBitmap source(c.SW, c.SH), target(1, 1);
    for (int y = 0; y < c.SH; ++y)
      for (int x = 0; x < c.SW; ++x) {
        seed = seed * 1103515245u + 12345u;
        source.SetPixel(x, y, TKQColor::Create(uint8_t(seed >> 24), uint8_t(seed >> 16), uint8_t(seed >> 8), uint8_t(seed)));
      }
    ReduceByAreaAverage(source, target, c.TW, c.TH);
    QCOMPARE(target.Width(), c.TW);
    QCOMPARE(target.Height(), c.TH);
    for (int ty = 0; ty < c.TH; ++ty)
      for (int tx = 0; tx < c.TW; ++tx) {
        double sum[4] = {0, 0, 0, 0};
        for (int fy = ty * c.SH; fy < (ty + 1) * c.SH; ++fy)
          for (int fx = tx * c.SW; fx < (tx + 1) * c.SW; ++fx) {
            const TKQColor p = source.GetPixel(fx / c.TW, fy / c.TH);
            sum[0] += p.Red;
            sum[1] += p.Green;
            sum[2] += p.Blue;
            sum[3] += p.Alpha;
          }
        const TKQColor got = target.GetPixel(tx, ty);
        const int channels[4] = {got.Red, got.Green, got.Blue, got.Alpha};
        for (int i = 0; i < 4; ++i) {
          const double mean = sum[i] / (double(c.SW) * c.SH);
          QVERIFY2(std::abs(channels[i] - mean) <= 0.5 + 1e-3,
                   qPrintable(QString("%1x%2 -> %3x%4 at %5,%6: %7 for %8")
                                  .arg(c.SW).arg(c.SH).arg(c.TW).arg(c.TH).arg(tx).arg(ty).arg(channels[i]).arg(mean)));
        }
      }
  }
  // A footprint beyond the source counts only its covered part; one outside it is black.
  TKQCustomBitmap grey(2, 2);
  grey.Clear(TKQColor::Create(90, 90, 90, 255));
  TKQColor out[3];
  ReduceByAreaAverage(TViewPixels{grey.GetScanLine(0), 2, 2, 2}, TViewPixels{out, 3, 1, 3}, TViewFootprint{-1, 0, 1.5, 2});
  QCOMPARE(out[0], TKQColor::Create(90, 90, 90, 255));
  QCOMPARE(out[1], TKQColor::Create(90, 90, 90, 255));
  QCOMPARE(out[2], TKQColor::Create(0, 0, 0, 255));
}

// A picture larger than its panel shows as the mean of its pixels, not as a sampling of them; the
// picture itself, and the lightmap that is saved, keep every pixel.
void TMainFormTest::LargePicturesShowTheirMean() {
  QTemporaryDir dir;
  // Four columns per screen pixel across, three rows down (four with the proportions kept).
  const QString path = dir.path() + "/stripes.bmp";
  const QImage picture = WriteStripes(path, 2048, 1536);
  TestForm t;
  QVERIFY(t.Show());
  t.Form.OpenPicture(path.toStdString());
  t.Form.WaitUntilIdle();
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QVERIFY(SamePixels(*t.Form.SourceBitmap(), picture));
  for (bool keepAspect : {false, true}) {
    t.Find<QCheckBox>("chkKeepAspect")->setChecked(keepAspect);
    const QImage shot = t.Find("pnlViewSrc")->grab().toImage();
    const QRect area = keepAspect ? QRect(0, 64, 512, 384) : QRect(0, 0, 512, 512);
    QVERIFY2(FarthestFromMidGrey(shot, area) <= 1, qPrintable(QString::number(FarthestFromMidGrey(shot, area))));
    QCOMPARE(t.Form.SourceView()->Width(), 512);
  }
  // The lightmap's view is reduced as well, the lightmap is not: the sun at its highest over the
  // stripes' ridges gives a lightmap of its own stripes, which the saved file keeps pixel for pixel.
  t.Find<QCheckBox>("chkKeepAspect")->setChecked(false);
  t.Find<QComboBox>("cmbModel")->setCurrentIndex(1);
  t.Find<QDoubleSpinBox>("spinAzimut")->setValue(90);
  t.Click("btnGenerate");
  const TKQBitmap& result = *t.Form.ResultBitmap();
  QCOMPARE(result.Width(), 2048);
  QVERIFY(result.GetPixel(0, 0) != result.GetPixel(1, 0));
  const QImage dest = t.Find("pnlViewDest")->grab().toImage();
  TKQCustomBitmap mean(1, 1);
  ReduceByAreaAverage(result, mean, 512, 512);
  for (int y = 0; y < 512; y += 9)
    for (int x = 0; x < 512; x += 7) {
      const TKQColor m = mean.GetPixel(x, y);
      QCOMPARE(dest.pixelColor(x, y), QColor(m.Red, m.Green, m.Blue));
    }
  t.SaveAnswer = (dir.path() + "/lit.png").toStdString();
  t.Click("btnSaveImg");
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QVERIFY(SamePixels(result, QImage(dir.path() + "/lit.png", "PNG")));
}

// Below 1:1 each screen pixel is the mean of the stripes under it: at half size and below the
// stripes' mean grey, above half size the exact mean of the columns its footprint covers.
void TMainFormTest::ViewerShowsTheMeanBelowOneToOneAndClosesWithEscape() {
  QTemporaryDir dir;
  const QString path = dir.path() + "/stripes.bmp";
  WriteStripes(path, 1400, 900);
  TestForm t;
  QVERIFY(t.Show());
  t.Form.OpenPicture(path.toStdString());
  t.Form.WaitUntilIdle();
  QTest::mouseDClick(t.Find("pnlViewSrc"), Qt::LeftButton, {}, QPoint(10, 10));
  TPictureViewer* viewer = t.Form.SourceViewer();
  QVERIFY(viewer);
  QVERIFY(QTest::qWaitForWindowExposed(viewer));
  TPictureArea* area = viewer->Area();
  const QPointF centre(area->width() / 2.0, area->height() / 2.0);
  viewer->ActualSizeButton()->click();
  for (double factor : {0.9, 0.85, 0.8, 0.5, 0.9, 0.5}) {
    area->ZoomAt(centre, factor);
    const double scale = area->Scale();
    const QImage shot = area->grab().toImage();
    const QRect picture = QRectF(area->Offset(), QSizeF(1400 * scale, 900 * scale)).toAlignedRect();
    // Inside the picture, away from its edges (where screen pixels cover the background too).
    const QRect inside = picture.adjusted(2, 2, -2, -2) & area->rect().adjusted(0, 0, -1, -1);
    QVERIFY(inside.width() > 20 && inside.height() > 20);
    if (scale <= 0.5) {
      QVERIFY2(FarthestFromMidGrey(shot, inside) <= 1,
               qPrintable(QString("scale %1: %2").arg(scale).arg(FarthestFromMidGrey(shot, inside))));
      continue;
    }
    // The white share of the columns from a to b, walked column by column.
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const double a = (x - area->Offset().x()) / scale, b = (x + 1 - area->Offset().x()) / scale;
      double white = 0;
      for (int column = int(std::floor(a)); column < b; ++column)
        if (column % 2) white += std::min(b, column + 1.0) - std::max(a, double(column));
      const double expected = 255 * white / (b - a);
      const int got = shot.pixelColor(x, inside.center().y()).red();
      QVERIFY2(std::abs(got - expected) <= 1, qPrintable(QString("scale %1, x %2: %3 for %4").arg(scale).arg(x).arg(got).arg(expected)));
    }
  }
  // At 1:1 and above, the picture's own pixels.
  viewer->ActualSizeButton()->click();
  area->ZoomAt(centre, 2);
  const QImage sharp = area->grab().toImage();
  const QPoint at = centre.toPoint();
  const QColor expected =
      int(std::floor(area->PicturePoint(QPointF(at) + QPointF(0.5, 0.5)).x())) % 2 ? QColor(255, 255, 255) : QColor(0, 0, 0);
  QCOMPARE(sharp.pixelColor(at), expected);

  viewer->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(viewer));
  QTest::keyClick(viewer, Qt::Key_Escape);
  QTRY_VERIFY(t.Form.SourceViewer() == nullptr);
  QVERIFY(t.Form.isVisible());
}

// A RAW heightmap whose size makes no square picture: the window asks width, height and byte order
// (proposing the last answer for that file size, else the most square layout), reads the file with
// them, and opens square ones without asking.
void TMainFormTest::RawMapsThatAreNotSquareAskTheirLayout() {
  QTemporaryDir dir;
  // 6 × 3 samples, each its own value, little-endian.
  QByteArray bytes;
  for (int i = 0; i < 18; ++i) {
    const uint16_t v = uint16_t(1000 * i + 1);
    bytes.append(char(v & 0xFF)).append(char(v >> 8));
  }
  const QString wide = dir.path() + "/wide.r16";
  QFile f(wide);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  f.close();

  TestForm t;
  QVERIFY(t.Show());
  std::vector<TRawLayoutQuestion> asked;
  std::optional<TKQRAWLayout> answer = TKQRAWLayout{6, 3, false};
  t.Form.RawLayoutDialog = [&](const TRawLayoutQuestion& q) {
    asked.push_back(q);
    return answer;
  };
  t.Form.OpenPicture(wide.toStdString());
  t.Form.WaitUntilIdle();
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QCOMPARE(asked.size(), size_t(1));
  QCOMPARE(asked[0].FileSize, uint64_t(36));
  QCOMPARE(asked[0].FileName, wide.toStdString());
  // 18 = 6 × 3: the most square.
  QCOMPARE(asked[0].Proposed.Width, 6);
  QCOMPARE(asked[0].Proposed.Height, 3);
  const TKQBitmap& map = *t.Form.SourceBitmap();
  QCOMPARE(map.Width(), 6);
  QCOMPARE(map.Height(), 3);
  QVERIFY(map.HasHeights16());
  QCOMPARE(map.HeightScanLine(2)[5], uint16_t(17001));
  QCOMPARE(t.Find<QLabel>("lblStatus")->text(), QStringLiteral("6 × 3 pixels, hauteurs sur 16 bits"));
  QCOMPARE(t.Form.ResultBitmap()->Width(), 6);

  // Another layout, big-endian: remembered for files of this size.
  answer = TKQRAWLayout{3, 6, true};
  t.Form.OpenPicture(wide.toStdString());
  t.Form.WaitUntilIdle();
  QCOMPARE(t.Form.SourceBitmap()->Width(), 3);
  const uint16_t last = 17001;
  QCOMPARE(t.Form.SourceBitmap()->HeightScanLine(5)[2], uint16_t((last >> 8) | (last << 8)));
  t.Form.OpenPicture(wide.toStdString());
  t.Form.WaitUntilIdle();
  QCOMPARE(asked.size(), size_t(3));
  QCOMPARE(asked[2].Proposed.Width, 3);
  QCOMPARE(asked[2].Proposed.Height, 6);
  QVERIFY(asked[2].Proposed.BigEndian);

  // Cancelled: nothing changes, nothing is said.
  TKQBitmap* before = t.Form.SourceBitmap();
  answer.reset();
  t.Form.OpenPicture(wide.toStdString());
  t.Form.WaitUntilIdle();
  QCOMPARE(t.Form.SourceBitmap(), before);
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));

  // A square map opens as before, without a question; later loads keep the default layout.
  const QString square = dir.path() + "/square.r16";
  QFile g(square);
  QVERIFY(g.open(QIODevice::WriteOnly));
  g.write(bytes.left(8));
  g.close();
  t.Form.OpenPicture(square.toStdString());
  t.Form.WaitUntilIdle();
  QCOMPARE(asked.size(), size_t(4));
  QCOMPARE(t.Form.SourceBitmap()->Width(), 2);
  QCOMPARE(t.Form.SourceBitmap()->HeightScanLine(1)[1], uint16_t(3001));
  QCOMPARE(DefaultRAWLayout().Width, 0);

  // The dialog itself: OK only for a width and height that make the file's size.
  TRawLayoutDialog dialog("wide.r16", 36, TKQRAWLayout{6, 3, false});
  QVERIFY(dialog.Acceptable());
  QVERIFY(dialog.Buttons()->button(QDialogButtonBox::Ok)->isEnabled());
  dialog.WidthBox()->setValue(4);
  QVERIFY(!dialog.Buttons()->button(QDialogButtonBox::Ok)->isEnabled());
  dialog.HeightBox()->setValue(4);
  QVERIFY(!dialog.Acceptable());
  dialog.WidthBox()->setValue(9);
  dialog.HeightBox()->setValue(2);
  dialog.BigEndianBox()->setChecked(true);
  QVERIFY(dialog.Buttons()->button(QDialogButtonBox::Ok)->isEnabled());
  QCOMPARE(dialog.Layout().Width, 9);
  QVERIFY(dialog.Layout().BigEndian);
  const std::pair<uint64_t, std::pair<int, int>> squarest[] = {
      {18, {6, 3}}, {16, {4, 4}}, {7, {7, 1}}, {12, {4, 3}}, {0, {0, 0}}};
  for (const auto& [samples, wh] : squarest) {
    QCOMPARE(SquarestRawLayout(samples).Width, wh.first);
    QCOMPARE(SquarestRawLayout(samples).Height, wh.second);
  }
}

// Each library preset sets every lighting value (whatever they were) so that the lightmap is the
// library's for that preset; values changed afterwards win; the user's own presets come back under
// their names, after a restart too, until deleted.
void TMainFormTest::PresetsReachTheComputationAndOverridesWin() {
  const QString mine = QStringLiteral("Mon soleil / ciel");
  {
    TestForm t;
    QVERIFY(t.Show());
    FillRelief(*t.Form.SourceBitmap());
    const TKQCustomBitmap& source = *t.Form.SourceBitmap();
    auto* preset = t.Find<QComboBox>("cmbPreset");
    QStringList names;
    for (int i = 0; i < preset->count(); ++i) names << preset->itemText(i);
    QCOMPARE(names, (QStringList{"lightmap", "hillshade", "soleil-et-ciel"}));
    QCOMPARE(preset->currentText(), QStringLiteral("lightmap"));
    QVERIFY(!t.Find("btnDeletePreset")->isEnabled());
    const auto choose = [&](const QString& name) {
      const int i = preset->findText(name);
      QVERIFY2(i >= 0, qPrintable(name));
      preset->setCurrentIndex(i);
      emit preset->activated(i);
    };
    const auto expectLightMap = [&](const LightMapSettings& settings, const char* what) {
      t.Click("btnGenerate");
      TKQCustomBitmap expected(256, 256);
      GenerateLightMap(source, expected, settings, nullptr);
      QVERIFY2(SamePixels(*t.Form.ResultBitmap(), expected), what);
    };
    for (const std::string& name : LightMapPresetNames()) {
      ChangeEverySetting(t);
      t.Find<QCheckBox>("chkBlur")->setChecked(false);
      choose(QString::fromStdString(name));
      expectLightMap(*LightMapPreset(name), name.c_str());
    }
    // The values changed after the choice win; the choice stays shown.
    choose("hillshade");
    t.Find<QSpinBox>("SpinOmbre")->setValue(40);
    t.Find<QDoubleSpinBox>("spinAzimut")->setValue(100);
    LightMapSettings changed = *LightMapPreset("hillshade");
    changed.Sun.Shadow = 40;
    changed.Sun.Azimuth = 100;
    expectLightMap(changed, "hillshade changed");
    QCOMPARE(preset->currentText(), QStringLiteral("hillshade"));

    // Kept under the user's name, with any character in it.
    std::vector<QString> proposed;
    std::optional<QString> answer;
    t.Form.PresetNameDialog = [&](const QString& p) {
      proposed.push_back(p);
      return answer;
    };
    const std::pair<QString, std::string> refused[] = {
        {"hillshade", "« hillshade » est le nom d'un préréglage fourni : choisissez-en un autre."},
        {"   ", "Donnez un nom au préréglage."}};
    for (const auto& [name, message] : refused) {
      t.Messages.clear();
      answer = name;
      t.Button("btnSavePreset")->click();
      QCOMPARE(t.Messages, std::vector<std::string>{message});
      QCOMPARE(preset->count(), 3);
    }
    t.Messages.clear();
    answer = "  " + mine + " ";
    t.Button("btnSavePreset")->click();
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
    QCOMPARE(preset->count(), 4);
    QCOMPARE(preset->currentText(), mine);
    QVERIFY(t.Find("btnDeletePreset")->isEnabled());
    // Cancelled: nothing changes.
    answer.reset();
    t.Button("btnSavePreset")->click();
    QCOMPARE(proposed.back(), mine);
    QCOMPARE(preset->count(), 4);

    choose("lightmap");
    QCOMPARE(t.Find<QSpinBox>("SpinOmbre")->value(), 127);
    QVERIFY(!t.Find("btnDeletePreset")->isEnabled());
    choose(mine);
    QCOMPARE(t.Find<QSpinBox>("SpinOmbre")->value(), 40);
    expectLightMap(changed, "the user's preset");
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
    QVERIFY(t.Form.close());
  }
  {
    TMainForm again;
    auto* preset = again.findChild<QComboBox*>("cmbPreset");
    QCOMPARE(preset->currentText(), mine);
    QCOMPARE(again.findChild<QDoubleSpinBox*>("spinAzimut")->value(), 100.0);
    again.findChild<QPushButton*>("btnDeletePreset")->click();
    QCOMPARE(preset->count(), 3);
    QCOMPARE(preset->currentText(), QStringLiteral("lightmap"));
    again.close();
  }
  TMainForm third;
  QCOMPARE(third.findChild<QComboBox*>("cmbPreset")->count(), 3);
}

// "Placer le soleil" gives the sun the azimuth and elevation of the date, time and place typed;
// a sun below 1° or a time that does not read is said and changes nothing.
void TMainFormTest::SunPlacedByTimeAndPlace() {
  {
    TestForm t;
    QVERIFY(t.Show());
    t.Find<QComboBox>("cmbModel")->setCurrentIndex(1);
    auto* azimuth = t.Find<QDoubleSpinBox>("spinAzimut");
    auto* elevation = t.Find<QDoubleSpinBox>("spinElevation");
    const auto place = [&](const char* when, double latitude, double longitude) {
      t.Find<QLineEdit>("edtSunTime")->setText(QString::fromLatin1(when));
      t.Find<QDoubleSpinBox>("spinLatitude")->setValue(latitude);
      t.Find<QDoubleSpinBox>("spinLongitude")->setValue(longitude);
      t.Messages.clear();
      t.Button("btnSunFromTime")->click();
    };
    // Noon at the equator on the June solstice: the sun 90 − 23.44° up, to the north.
    place("2027-06-21T12:00Z", 0, 0);
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
    QVERIFY2(std::abs(elevation->value() - 66.56) < 0.3, qPrintable(QString::number(elevation->value())));
    QVERIFY2(azimuth->value() < 2 || azimuth->value() > 358, qPrintable(QString::number(azimuth->value())));
    // An afternoon in the Alps, its offset from UTC given.
    place("2027-06-21T15:00+02:00", 45.5, 6.25);
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
    double when = 0;
    std::string error;
    QVERIFY(KQParseSunTime("2027-06-21T13:00Z", when, error));
    const TKQSunPosition sun = KQSunPositionAt(when, 45.5, 6.25);
    QCOMPARE(azimuth->value(), std::round(sun.Azimuth * 100) / 100);
    QCOMPARE(elevation->value(), std::round(sun.Elevation * 100) / 100);
    QCOMPARE(t.Find<QDoubleSpinBox>("spinRayAngle")->value(), 90 - elevation->value());
    // The sun follows into the lightmap.
    FillRelief(*t.Form.SourceBitmap());
    t.Click("btnGenerate");
    TSunLightParams p;
    p.Azimuth = azimuth->value();
    p.Angle = float(90 - elevation->value());
    TKQCustomBitmap expected(256, 256);
    CastSunLight(*t.Form.SourceBitmap(), expected, p, nullptr);
    QVERIFY(SamePixels(*t.Form.ResultBitmap(), expected));
    const double a = azimuth->value(), e = elevation->value();
    // Night, then words that are no time: said, nothing changes.
    place("2027-06-21T01:00+02:00", 45.5, 6.25);
    QCOMPARE(t.Messages.size(), size_t(1));
    QVERIFY2(t.Messages[0].rfind("Le soleil est à -", 0) == 0, t.Messages[0].c_str());
    place("demain midi", 45.5, 6.25);
    QCOMPARE(t.Messages.size(), size_t(1));
    QVERIFY2(t.Messages[0].rfind("Date et heure : ", 0) == 0, t.Messages[0].c_str());
    QCOMPARE(azimuth->value(), a);
    QCOMPARE(elevation->value(), e);
    QVERIFY(t.Form.close());
  }
  // The time and place are the user's way of working: kept, and not reset by "Valeurs par défaut".
  TMainForm again;
  QCOMPARE(again.findChild<QLineEdit*>("edtSunTime")->text(), QStringLiteral("demain midi"));
  again.btnDefaultsClick();
  QCOMPARE(again.findChild<QDoubleSpinBox*>("spinLatitude")->value(), 45.5);
  QCOMPARE(again.findChild<QDoubleSpinBox*>("spinLongitude")->value(), 6.25);
}

// A georeferenced map (a GeoTIFF in UTM zone 32 N made by gdal_translate from an ASCII grid) shows
// its height range and pixel size in the status line, takes its relief in pixel widths from them,
// places the sun's latitude and longitude at its centre, and its lightmap may be saved as a GeoTIFF
// lying where the map lies; a picture's lightmap may not.
void TMainFormTest::GeoreferencedMapsShowTheirRangeAndSaveAsGeoTIFF() {
  QTemporaryDir dir;
  const QString grid = dir.path() + "/dem.asc";
  {
    QFile f(grid);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("ncols 6\nnrows 4\nxllcorner 500000\nyllcorner 4000000\ncellsize 30\n"
            "100 120 140 160 180 200\n110 130 150 170 190 210\n120 140 160 180 200 220\n130 150 170 190 210 350\n");
  }
  QVERIFY2(!QStandardPaths::findExecutable("gdal_translate").isEmpty(), "gdal_translate (gdal-bin) is not installed");
  const auto translate = GdalTranslate;
  const QString dem = dir.path() + "/dem.tif";
  QVERIFY(translate({"-a_srs", "EPSG:32632", "-ot", "Int16", grid, dem}));
  TestForm t;
  QVERIFY(t.Show());
  t.Form.OpenPicture(dem.toStdString());
  t.Form.WaitUntilIdle();
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QCOMPARE(t.Form.SourceBitmap()->Width(), 6);
  QCOMPARE(t.Find<QLabel>("lblStatus")->text(),
           QStringLiteral("6 × 4 pixels, hauteurs de 100 à 350, pixels de 30 × 30, géoréférencée, relief de %1 "
                          "largeurs de pixel")
               .arg(QLocale().toString(250.0 / 30, 'g', 4)));
  QCOMPARE(t.Find<QDoubleSpinBox>("spinHmax")->value(), 8.33);
  // x = 500000 is zone 32's central meridian, 9° E; y = 4000060 m north of the equator, 36.1° N.
  QVERIFY2(std::abs(t.Find<QDoubleSpinBox>("spinLongitude")->value() - 9.0) < 0.01,
           qPrintable(QString::number(t.Find<QDoubleSpinBox>("spinLongitude")->value())));
  QVERIFY2(std::abs(t.Find<QDoubleSpinBox>("spinLatitude")->value() - 36.14) < 0.05,
           qPrintable(QString::number(t.Find<QDoubleSpinBox>("spinLatitude")->value())));
  t.Find<QComboBox>("cmbModel")->setCurrentIndex(1);
  t.Click("btnGenerate");
  const QString tif = dir.path() + "/dem_lit.tif";
  t.SaveAnswer = tif.toStdString();
  t.Click("btnSaveImg");
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QVERIFY(t.SaveCalls.back().Filter.endsWith(QStringLiteral(";;GeoTIFF (*.tif *.tiff)")));
  TKQBitmap back;
  back.LoadFromFile(tif.toStdString());
  QVERIFY(back.GeoReference() && back.GeoReference()->IsGeoreferenced());
  const std::array<double, 6> expected{500000, 30, 0, 4000120, 0, -30};
  QCOMPARE(back.GeoReference()->GeoTransform, expected);
  QVERIFY(!back.GeoReference()->Projection.empty());
  // The lightmap's own levels, as GDAL reads them (our reader takes a georeferenced band as heights).
  QVERIFY(translate({"-of", "AAIGrid", tif, dir.path() + "/back.asc"}));
  QFile ascii(dir.path() + "/back.asc");
  QVERIFY(ascii.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromLatin1(ascii.readAll()).split('\n', Qt::SkipEmptyParts);
  QVERIFY(lines.size() >= 4);
  for (int y = 0; y < 4; ++y) {
    const QStringList values = lines[lines.size() - 4 + y].split(' ', Qt::SkipEmptyParts);
    QCOMPARE(values.size(), 6);
    for (int x = 0; x < 6; ++x) QCOMPARE(values[x].toInt(), int(t.Form.ResultBitmap()->GetPixel(x, y).Red));
  }

  // A picture: no GeoTIFF offered, and a .tif name is refused.
  FillRelief(*t.Form.SourceBitmap());
  const QString bmp = dir.path() + "/relief.bmp";
  WriteTestPicture(bmp, 20, 10);
  t.Form.OpenPicture(bmp.toStdString());
  t.Form.WaitUntilIdle();
  QCOMPARE(t.Find<QLabel>("lblStatus")->text(), QStringLiteral("20 × 10 pixels, hauteurs sur 8 bits"));
  t.Click("btnGenerate");
  t.SaveAnswer = (dir.path() + "/relief_lit.tif").toStdString();
  t.Click("btnSaveImg");
  QVERIFY(!t.SaveCalls.back().Filter.contains("GeoTIFF"));
  QCOMPARE(t.Messages,
           std::vector<std::string>{"Format de fichier TIF non supporté en écriture : choisissez BMP, PNG, PGM ou PPM."});
  QVERIFY(!QFile::exists(dir.path() + "/relief_lit.tif"));
}

// Heights in true units give the window the relief the command line takes (ReluminaCliGdal's
// ReliefOfHeightsInTrueUnitsForEachKindOfMap has the same maps and figures): over the file's pixel,
// over a geographic pixel's metres, 1 for a flat map, the range itself without a georeference. The
// field shows it rounded and the lighting takes it exact until the field is changed; a picture keeps
// the field's relief.
void TMainFormTest::ReliefOfHeightsInTrueUnitsAsTheCommandLine() {
  QTemporaryDir dir;
  QVERIFY2(!QStandardPaths::findExecutable("gdal_translate").isEmpty(), "gdal_translate (gdal-bin) is not installed");
  const auto translate = GdalTranslate;
  // A 10 × 10 ASCII grid rising from `min` to `max`.
  const auto grid = [&](const QString& name, double cell, double xll, double yll, double min, double max) {
    QFile f(dir.path() + "/" + name + ".asc");
    if (!f.open(QIODevice::WriteOnly)) return QString();
    QString text = QStringLiteral("ncols 10\nnrows 10\nxllcorner %1\nyllcorner %2\ncellsize %3\n")
                       .arg(xll, 0, 'g', 17).arg(yll, 0, 'g', 17).arg(cell, 0, 'g', 17);
    for (int i = 0; i < 100; ++i) text += QString::number(min + (max - min) * i / 99, 'g', 17) + (i % 10 == 9 ? "\n" : " ");
    f.write(text.toLatin1());
    return f.fileName();
  };
  const QString m = dir.path() + "/m.tif", deg = dir.path() + "/deg.tif", flat = dir.path() + "/flat.tif",
                plain = dir.path() + "/plain.tif";
  QVERIFY(translate({"-ot", "Int16", "-a_srs", "EPSG:32632", grid("m", 30, 500000, 4000000, 100, 350), m}));
  QVERIFY(translate({"-ot", "Float32", "-a_srs", "EPSG:4326", grid("deg", 1.0 / 3600, 6, 45 - 5.0 / 3600, 0, 1000), deg}));
  QVERIFY(translate({"-ot", "Int16", "-a_srs", "EPSG:32632", grid("flat", 30, 500000, 4000000, 120, 120), flat}));
  // A VRT of `from` with another geotransform (or none) made into the GeoTIFF `to`.
  const auto withGeoTransform = [&](const QStringList& from, const QString& geoTransform, const QString& to) {
    const QString vrtName = to + ".vrt";
    if (!translate(QStringList{"-of", "VRT"} + from + QStringList{vrtName})) return false;
    QFile f(vrtName);
    if (!f.open(QIODevice::ReadOnly)) return false;
    QString vrt = QString::fromUtf8(f.readAll());
    f.close();
    vrt.replace(QRegularExpression("<GeoTransform>[^<]*</GeoTransform>"), geoTransform);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    f.write(vrt.toUtf8());
    f.close();
    return translate({vrtName, to});
  };
  QVERIFY(withGeoTransform({"-ot", "Float32", grid("plain", 30, 0, 0, 100, 350)}, "", plain));
  // The metres map turned by 30°: lit as if north-up, which the status says.
  const QString rot = dir.path() + "/rot.tif";
  QVERIFY(withGeoTransform({m}, "<GeoTransform>500000, 25.98076211353316, 15, 4000300, 15, -25.98076211353316</GeoTransform>",
                           rot));

  struct TCase {
    QString File;
    double Relief;
    const char* Said;
  };
  const TCase cases[] = {
      {m, 250.0 / 30, ", relief de "},
      {deg, 1000 / 26.38592, ", relief de "},
      {flat, 1, ", relief de 1 largeurs de pixel"},
      {plain, 250, ", relief de 250 largeurs de pixel (pixel de 1 faute de géoréférencement)"},
      // 30 m pixels, turned
      {rot, 250.0 / 30, " ; la géotransformation tourne ou cisaille la carte : l'éclairage n'en tient pas compte (le "
                        "haut de l'image est pris pour le nord)"},
  };
  TestForm t;
  QVERIFY(t.Show());
  t.Find<QComboBox>("cmbModel")->setCurrentIndex(1);
  auto* field = t.Find<QDoubleSpinBox>("spinHmax");
  for (const TCase& c : cases) {
    t.Form.OpenPicture(c.File.toStdString());
    t.Form.WaitUntilIdle();
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
    QVERIFY2(t.Find<QLabel>("lblStatus")->text().contains(QString::fromUtf8(c.Said)),
             qPrintable(t.Find<QLabel>("lblStatus")->text()));
    QCOMPARE(t.Find<QLabel>("lblStatus")->text().contains("tourne"), c.File == rot);
    QVERIFY2(std::abs(t.Form.ReliefHeight() - c.Relief) <= c.Relief * 2e-5, qPrintable(QString::number(t.Form.ReliefHeight())));
    QCOMPARE(field->value(), std::round(c.Relief * 100) / 100);
  }
  field->setValue(12.5);
  QCOMPARE(t.Form.ReliefHeight(), 12.5f);
  WriteTestPicture(dir.path() + "/picture.bmp", 20, 10);
  t.Form.OpenPicture((dir.path() + "/picture.bmp").toStdString());
  t.Form.WaitUntilIdle();
  QCOMPARE(t.Form.ReliefHeight(), 12.5f);
  QVERIFY(!t.Find<QLabel>("lblStatus")->text().contains("relief"));
}

// "Enregistrer la carte des normales" writes the normal map of the open picture with the window's
// relief height and the green's sense, in the format the name asks for; a flat map is (128, 128, 255).
void TMainFormTest::NormalMapSavedWithTheReliefAndGreenChosen() {
  TestForm t;
  QVERIFY(t.Show());
  FillRelief(*t.Form.SourceBitmap());
  t.Find<QDoubleSpinBox>("spinHmax")->setValue(100.75);
  QTemporaryDir dir;
  std::vector<QImage> written;
  for (int sense : {0, 1}) {
    t.Find<QComboBox>("cmbNormalsY")->setCurrentIndex(sense);
    const QString path = dir.path() + QString("/normals%1.png").arg(sense);
    t.SaveAnswer = path.toStdString();
    t.Click("btnSaveNormals");
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
    // In the folder of the last save, once there was one.
    QCOMPARE(t.SaveCalls.back().Proposed, sense ? (dir.path() + "/normals.png").toStdString() : "normals.png");
    TNormalMapParams p;
    p.HMax = 100.75f;
    p.Y = sense ? TNormalsY::Down : TNormalsY::Up;
    TKQCustomBitmap expected(256, 256);
    GenerateNormalMap(*t.Form.SourceBitmap(), expected, p, nullptr);
    written.emplace_back(path, "PNG");
    QVERIFY(SamePixels(expected, written.back()));
  }
  QVERIFY(written[0] != written[1]);
  // The lightmap is not touched, nor needed.
  QVERIFY(!t.Form.HasLightMap());
  t.Form.SourceBitmap()->Clear(TKQColor::Create(90, 90, 90));
  const QString flat = dir.path() + "/flat.bmp";
  t.SaveAnswer = flat.toStdString();
  t.Click("btnSaveNormals");
  const QImage back(flat, "BMP");
  QCOMPARE(back.size(), QSize(256, 256));
  for (int y = 0; y < 256; y += 15)
    for (int x = 0; x < 256; x += 15) QCOMPARE(back.pixelColor(x, y), QColor(128, 128, 255));
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

// Returns the number of failed tests, 0 when all pass. The caller must have created the
// QApplication already, since the tests build widgets.
int RunMainFormTests(int argc, char** argv) {
  TMainFormTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "uMainForm_test.moc"
