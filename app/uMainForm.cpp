#include "uMainForm.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QComboBox>
#include <QSettings>
#include <QInputDialog>
#include <QKeySequence>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QShortcut>
#include <QSignalBlocker>
#include <QShowEvent>
#include <QStringList>
#include <QTimer>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <filesystem>

#include "ColorButton.h"
#include "KQImageFileGDAL.h"
#include "KQImageFileIO.h"
#include "KQSunPosition.h"
#include "LightMap.h"
#include "LightMapPresets.h"
#include "NormalMap.h"
#include "platform/Ascii.h"
#include "PictureViewer.h"
#include "ProgressBar.h"
#include "RawLayoutDialog.h"
#include "TerrainRelief.h"
#include "ViewReduction.h"
#include "QtCanvas.h"
#include "platform/Bitmap.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/Math.h"
#include "ui_uMainForm.h"

namespace {

// Keeps the running work's progress for the bar, which shows it at each frame on the interface
// thread: the work itself touches no widget.
// Raised through a computation whose result is no longer wanted (it ends at its next row).
struct TWorkCancelled {};

// After a preparation (the sun model's horizons) over the bar's `rows`, its share fills the first half
// of the bar and the rows the second.
class TSharedProgress : public TLightMapProgress {
public:
  TSharedProgress(std::atomic<int>& position, const std::atomic<bool>& cancel, int rows = 0)
      : FPosition(position), FCancel(cancel), FRows(rows) {}
  void SetPosition(int32_t row) override {
    if (FCancel.load(std::memory_order_relaxed)) throw TWorkCancelled();
    FPosition.store(FPrepared ? (FRows + row) / 2 : row, std::memory_order_relaxed);
  }
  void SetPreparation(double share) override {
    if (FCancel.load(std::memory_order_relaxed)) throw TWorkCancelled();
    FPrepared = true;
    FPosition.store(int(share * 0.5 * FRows), std::memory_order_relaxed);
  }

private:
  std::atomic<int>& FPosition;
  const std::atomic<bool>& FCancel;
  int FRows;
  bool FPrepared = false;
};

// Suffix the save dialog starts with, without the dot; it agrees with the first filter offered,
// BMP.
const QString kSaveSuffix = QStringLiteral("bmp");

// "Préréglage :" names its items by these keys: the library's presets, then the user's own, kept
// in the settings under "presets/" and their name (percent-encoded: a name may hold any character).
const QString kLibraryPresetPrefix = QStringLiteral("library:");
const QString kUserPresetPrefix = QStringLiteral("user:");
QString UserPresetGroup(const QString& name) {
  return QStringLiteral("presets/") + QString::fromLatin1(QUrl::toPercentEncoding(name));
}

// File names are held as bytes in std::string, in the encoding QFile uses for the file system.
// These two helpers are the crossing between those bytes and Qt's text.
std::string FileName(const QString& path) { return QFile::encodeName(path).toStdString(); }
QString QFileName(const std::string& name) { return QFile::decodeName(QByteArray::fromStdString(name)); }

// A bare name such as "a.bmp" has no parent and gives an empty string, which the save code takes
// as no remembered folder.
std::string FolderOf(const std::string& fileName) {
  return std::filesystem::path(fileName).parent_path().string();
}

// A setting control's value as it is stored: numbers, "true"/"false", a combo box's item key,
// a colour as #rrggbb.
QVariant ControlValue(const QWidget* w) {
  if (auto* s = qobject_cast<const QSpinBox*>(w)) return s->value();
  if (auto* d = qobject_cast<const QDoubleSpinBox*>(w)) return d->value();
  if (auto* c = qobject_cast<const QCheckBox*>(w)) return c->isChecked();
  if (auto* c = qobject_cast<const QComboBox*>(w)) return c->currentData();
  if (auto* b = qobject_cast<const TColorButton*>(w)) return ToQColor(b->ButtonColor()).name();
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
  return {};
}

// Sets a control from a stored value; a value that does not read as one (a hand-edited or older
// file) leaves the control as it is, and the control's range clamps the rest.
void SetControlValue(QWidget* w, const QVariant& v) {
  const QString text = v.toString();
  bool ok = false;
  if (auto* s = qobject_cast<QSpinBox*>(w)) {
    const int i = text.toInt(&ok);
    if (ok) s->setValue(i);
  } else if (auto* d = qobject_cast<QDoubleSpinBox*>(w)) {
    const double x = text.toDouble(&ok);
    if (ok && std::isfinite(x)) d->setValue(x);
  } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
    if (text == QLatin1String("true") || text == QLatin1String("false")) c->setChecked(text == QLatin1String("true"));
  } else if (auto* c = qobject_cast<QComboBox*>(w)) {
    const int i = c->findData(text);
    if (i >= 0) c->setCurrentIndex(i);
  } else if (auto* b = qobject_cast<TColorButton*>(w)) {
    const QColor colour(text);
    if (text.size() == 7 && text.startsWith('#') && colour.isValid()) b->SetButtonColor(FromQColor(colour));
  } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
    e->setText(text);
  }
}

// The registered formats grouped by their description, in registration order: the registry has
// one entry per extension.
// Whether the registry reads the name's extension as a RAW heightmap.
bool IsRawHeightmapName(const std::string& fileName) {
  const TKQImageFileIOClass* reader = GetImageFileFormats().FindExt(ExtractImageFileExtension(fileName));
  return reader && reader->InheritsFrom(TKQBitmapRAWImage::ClassType());
}

// The registered formats grouped by their description, in registration order: the registry has
// one entry per extension.
std::vector<TPictureFormat> RegisteredPictureFormats() {
  std::vector<TPictureFormat> formats;
  const TKQImageFileFormatsList& registry = GetImageFileFormats();
  for (int32_t i = 0; i < registry.Count(); ++i) {
    const TKQImageFileFormat& entry = registry.Format(i);
    // A linear search in the growing list keeps registration order. For instance, entries (JPEG,
    // jpg), (JPEG, jpeg) and (PNG, png) give two formats, the first with two extensions.
    auto it = std::find_if(formats.begin(), formats.end(),
                           [&](const TPictureFormat& f) { return f.Name == entry.Description(); });
    if (it == formats.end()) it = formats.insert(formats.end(), TPictureFormat{entry.Description(), {}});
    if (std::find(it->Extensions.begin(), it->Extensions.end(), entry.Extension()) == it->Extensions.end())
      it->Extensions.push_back(entry.Extension());
  }
  return formats;
}

} // namespace

// Builds the name filters of the open dialog, with each extension in lower and upper case because
// file matching may be case-sensitive. One format "PNG" with extension "png" gives "Toutes les
// images (*.png *.PNG);;PNG (*.png *.PNG);;Tous les fichiers (*)". An empty list leaves just the
// last entry.
QString BuildOpenPictureFilter(const std::vector<TPictureFormat>& formats) {
  QStringList all;
  QStringList each;
  for (const TPictureFormat& f : formats) {
    QStringList patterns;
    for (const std::string& e : f.Extensions) {
      for (const std::string& v : {AsciiLower(e), AsciiUpper(e)}) {
        const QString p = QStringLiteral("*.") + QString::fromStdString(v);
        // An extension without letters is the same in both cases, and two formats may share one;
        // the two checks keep such patterns from appearing twice in a group or in the combined
        // entry.
        if (!patterns.contains(p)) patterns << p;
        if (!all.contains(p)) all << p;
      }
    }
    // A format without extensions gets no entry, as its parentheses would be empty.
    if (!patterns.isEmpty())
      each << QString::fromStdString(f.Name) + QStringLiteral(" (") + patterns.join(' ') + QStringLiteral(")");
  }
  QStringList filters;
  if (!all.isEmpty()) filters << QStringLiteral("Toutes les images (") + all.join(' ') + QStringLiteral(")");
  filters << each;
  filters << QStringLiteral("Tous les fichiers (*)");
  return filters.join(QStringLiteral(";;"));
}

// These texts are shown in the dialog and also compared with the filter it returns, in
// ChooseLightMapFileType and in the suffix handler. All uses must therefore share the same string.
const char* const kSaveFilterBmp = "Windows Bitmaps (*.bmp)";
const char* const kSaveFilterPng = "Images PNG (*.png)";

std::vector<TSaveFormat> SaveFormats(bool withGeoTIFF) {
  // One entry per writer class, in the registry's order, with every extension it is registered for.
  struct TGroup {
    const TKQImageFileIOClass* Class;
    std::vector<std::string> Extensions;
  };
  std::vector<TGroup> groups;
  const TKQImageFileFormatsList& registry = GetImageFileFormats();
  for (const std::string& extension : registry.WritableExtensions()) {
    const TKQImageFileIOClass* writer = &registry.FindWriterFromFileName("x." + extension);
    // GeoTIFF is for the lightmaps of georeferenced maps: it lays them over their source.
    if (!withGeoTIFF && writer == &TKQBitmapGeoTIFFWriter::ClassType()) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const TGroup& g) { return g.Class == writer; });
    if (it == groups.end()) it = groups.insert(groups.end(), TGroup{writer, {}});
    it->Extensions.push_back(extension);
  }
  std::vector<TSaveFormat> formats;
  for (const TGroup& g : groups) {
    const bool bmp = std::find(g.Extensions.begin(), g.Extensions.end(), "bmp") != g.Extensions.end();
    // The BMP filter names .bmp alone: the other names of its writer are saved when typed.
    QStringList patterns;
    for (const std::string& e : g.Extensions) patterns << QStringLiteral("*.") + QString::fromStdString(e);
    const QString filter =
        bmp ? QString::fromUtf8(kSaveFilterBmp)
        : g.Class == &TKQBitmapGeoTIFFWriter::ClassType()
            ? QStringLiteral("GeoTIFF (%1)").arg(patterns.join(' '))
            : QStringLiteral("Images %1 (*.%2)")
                  .arg(QString::fromStdString(AsciiUpper(g.Extensions.front())), QString::fromStdString(g.Extensions.front()));
    TSaveFormat f{filter, g.Extensions};
    if (bmp)
      formats.insert(formats.begin(), f);
    else
      formats.push_back(f);
  }
  return formats;
}

std::string UnwritableFormatMessage(const std::string& extension, const std::vector<TSaveFormat>& formats) {
  std::string list;
  for (size_t i = 0; i < formats.size(); ++i) {
    if (i > 0) list += i + 1 == formats.size() ? " ou " : ", ";
    list += AsciiUpper(formats[i].Extensions.front());
  }
  return "Format de fichier " + AsciiUpper(extension) + " non supporté en écriture : choisissez " + list + ".";
}

std::string ChooseLightMapWriter(std::string& fileName, const QString& nameFilter,
                                 const std::vector<TSaveFormat>& formats) {
  const std::string extension = AsciiLower(ExtractImageFileExtension(fileName));
  if (extension.empty()) {
    const auto chosen =
        std::find_if(formats.begin(), formats.end(), [&](const TSaveFormat& f) { return f.Filter == nameFilter; });
    if (chosen == formats.end() || chosen->Filter == QString::fromUtf8(kSaveFilterBmp)) return "bmp";
    fileName += "." + chosen->Extensions.front();
    return chosen->Extensions.front();
  }
  for (const TSaveFormat& f : formats)
    if (std::find(f.Extensions.begin(), f.Extensions.end(), extension) != f.Extensions.end()) return extension;
  throw Exception(UnwritableFormatMessage(extension, formats));
}

QString PictureStatus(const TKQCustomBitmap& picture) {
  const QLocale locale;
  QString status = QStringLiteral("%1 × %2 pixels").arg(locale.toString(picture.Width()), locale.toString(picture.Height()));
  const TKQGeoReference* geo = picture.GeoReference();
  const auto number = [&](double v) { return locale.toString(v, 'g', 6); };
  if (geo && geo->HasHeightRange) {
    const QString unit = geo->HeightUnit.empty() ? QString() : QStringLiteral(" ") + QString::fromStdString(geo->HeightUnit);
    status += QStringLiteral(", hauteurs de %1 à %2%3").arg(number(geo->HeightMin), number(geo->HeightMax), unit);
  } else {
    status += QStringLiteral(", hauteurs sur %1 bits").arg(picture.HasHeights16() ? 16 : 8);
  }
  if (geo && geo->IsGeoreferenced()) {
    const QString degrees = geo->Geographic ? QStringLiteral("°") : QString();
    status += QStringLiteral(", pixels de %1%3 × %2%3").arg(number(geo->PixelSizeX()), number(geo->PixelSizeY()), degrees);
    status += QStringLiteral(", géoréférencée");
  }
  return status;
}

const char* const kNoLightMapToSave = "Aucune lightmap à enregistrer : générez-la d'abord.";

// The store is named in this one place, so that LoadSettings and SaveSettings open the same one.
std::unique_ptr<QSettings> OpenWindowSettings() {
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Relumina"),
                                     QStringLiteral("relumina"));
}

namespace {
// The source's folder and name without its extension, then "_" and `what`; `what` alone when no
// picture was opened.
std::string ProposedOutputFileName(const std::string& sourceFileName, const std::string& what) {
  if (sourceFileName.empty()) return what;
  const std::filesystem::path source(sourceFileName);
  std::string stem = source.stem().string();
  if (stem.empty()) return (source.parent_path() / what).string();
  return (source.parent_path() / (stem + "_" + what)).string();
}
} // namespace

std::string ProposedLightMapFileName(const std::string& sourceFileName) {
  return ProposedOutputFileName(sourceFileName, "lightmap.bmp");
}

std::string ProposedNormalMapFileName(const std::string& sourceFileName) {
  return ProposedOutputFileName(sourceFileName, "normals.png");
}

TMainForm::TMainForm(QWidget* parent) : QWidget(parent), FUi(std::make_unique<Ui::TMainForm>()) {
  // Registers the picture formats, which also connects the bitmaps' LoadFromFile and SaveToFile.
  GetImageFileFormats();
  FUi->setupUi(this);
  move(451, 250);
  FitCaptions();

  OpenPictureDialog = [this](const QString& filter) -> std::optional<std::string> {
    const QString f = QFileDialog::getOpenFileName(this, FUi->btnOpenImg->text(), QFileName(FOpenFolder), filter);
    if (f.isEmpty()) return std::nullopt;
    return FileName(f);
  };
  SavePictureDialog = [this](const std::string& proposed, const QString& filters,
                             const QString& suffix) -> std::optional<TSaveChoice> {
    QFileDialog dialog(this, FUi->btnSaveImg->text());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters.split(QStringLiteral(";;")));
    dialog.setDefaultSuffix(suffix);
    // A name typed without extension gets the chosen filter's: its first pattern's.
    connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& filter) {
      const int star = filter.indexOf(QStringLiteral("(*."));
      if (star >= 0) dialog.setDefaultSuffix(filter.mid(star + 3).section(QRegularExpression("[ )]"), 0, 0));
    });
    if (!FSaveFolder.empty()) dialog.setDirectory(QFileName(FSaveFolder));
    dialog.selectFile(QFileName(proposed));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return TSaveChoice{FileName(dialog.selectedFiles().constFirst()), dialog.selectedNameFilter()};
  };
  ShowMessage = [this](const std::string& message) {
    // The library's messages break their lines with CR LF.
    QMessageBox::critical(this, QStringLiteral("Relumina"), QString::fromStdString(message).replace("\r\n", "\n"));
  };
  PictureFormats = RegisteredPictureFormats;
  PresetNameDialog = [this](const QString& proposed) -> std::optional<QString> {
    bool ok = false;
    const QString name = QInputDialog::getText(this, FUi->btnSavePreset->text().remove(QChar(0x2026)),
                                               QStringLiteral("Nom du préréglage :"), QLineEdit::Normal, proposed, &ok);
    if (!ok) return std::nullopt;
    return name;
  };
  RawLayoutDialog = [this](const TRawLayoutQuestion& q) {
    return RunRawLayoutDialog(this, QFileName(q.FileName), q.FileSize, q.Proposed);
  };
  FProgressTimer = new QTimer(this);
  FProgressTimer->setInterval(int(TProgressBar::kFrameMs));
  connect(FProgressTimer, &QTimer::timeout, this,
          [this] { FUi->Bar->SetPosition(FProgress.load(std::memory_order_relaxed)); });

  connect(FUi->btnOpenImg, &QPushButton::clicked, this, &TMainForm::btnOpenImgClick);
  connect(FUi->btnGenerate, &QPushButton::clicked, this, &TMainForm::btnGenerateClick);
  connect(FUi->btnSaveImg, &QPushButton::clicked, this, &TMainForm::btnSaveImgClick);
  connect(FUi->btnDefaults, &QPushButton::clicked, this, &TMainForm::btnDefaultsClick);
  connect(FUi->cmbPreset, &QComboBox::activated, this, &TMainForm::cmbPresetChange);
  connect(FUi->cmbPreset, &QComboBox::currentIndexChanged, this, [this] {
    FUi->btnDeletePreset->setEnabled(FUi->cmbPreset->currentData().toString().startsWith(kUserPresetPrefix));
  });
  connect(FUi->btnSavePreset, &QPushButton::clicked, this, &TMainForm::btnSavePresetClick);
  connect(FUi->btnSunFromTime, &QPushButton::clicked, this, &TMainForm::btnSunFromTimeClick);
  connect(FUi->btnSaveNormals, &QPushButton::clicked, this, &TMainForm::btnSaveNormalsClick);
  FUi->cmbNormalsY->setItemData(0, QStringLiteral("up"));
  FUi->cmbNormalsY->setItemData(1, QStringLiteral("down"));
  connect(FUi->btnDeletePreset, &QPushButton::clicked, this, &TMainForm::btnDeletePresetClick);
  // The stored settings name the models by these keys, whatever their captions.
  FUi->cmbModel->setItemData(0, QStringLiteral("edge"));
  FUi->cmbModel->setItemData(1, QStringLiteral("sun"));
  connect(FUi->cmbModel, &QComboBox::currentIndexChanged, this, &TMainForm::cmbModelChange);
  // The sun's elevation is the angle's complement: each field follows the other.
  connect(FUi->spinRayAngle, &QDoubleSpinBox::valueChanged, this, [this](double angle) {
    const QSignalBlocker quiet(FUi->spinElevation);
    FUi->spinElevation->setValue(90 - angle);
  });
  connect(FUi->spinElevation, &QDoubleSpinBox::valueChanged, this, [this](double elevation) {
    FUi->spinRayAngle->setValue(90 - elevation);
  });
  FUi->spinElevation->setValue(90 - FUi->spinRayAngle->value());
  // A sun has no size below 0.1°: what lies between 0 and it becomes the smallest one.
  connect(FUi->spinSunSize, &QDoubleSpinBox::valueChanged, this, [this](double size) {
    if (size > 0 && size < 0.1) FUi->spinSunSize->setValue(0.1);
  });
  connect(FUi->chkKeepAspect, &QCheckBox::toggled, this, &TMainForm::chkKeepAspectClick);
  FUi->pnlViewSrc->OnPaint = [this] { pnlViewSrcPaint(); };
  FUi->pnlViewDest->OnPaint = [this] { pnlViewDestPaint(); };
  FUi->pnlViewSrc->OnDblClick = [this] { pnlViewSrcDblClick(); };
  FUi->pnlViewDest->OnDblClick = [this] { pnlViewDestDblClick(); };

  for (const auto& [key, w] : LightingControls()) FDefaults.emplace_back(w, ControlValue(w));
  LoadSettings();
  cmbModelChange();
  // Connected after the stored values are in: loading them is no change to preview.
  for (const auto& [key, w] : LightingControls()) {
    if (auto* c = qobject_cast<QSpinBox*>(w)) connect(c, &QSpinBox::valueChanged, this, &TMainForm::LightingSettingChange);
    if (auto* c = qobject_cast<QDoubleSpinBox*>(w))
      connect(c, &QDoubleSpinBox::valueChanged, this, &TMainForm::LightingSettingChange);
    if (auto* c = qobject_cast<QCheckBox*>(w)) connect(c, &QCheckBox::toggled, this, &TMainForm::LightingSettingChange);
    if (auto* c = qobject_cast<QComboBox*>(w))
      connect(c, &QComboBox::currentIndexChanged, this, &TMainForm::LightingSettingChange);
    if (auto* c = qobject_cast<TColorButton*>(w)) connect(c, &TColorButton::ColorChanged, this, &TMainForm::LightingSettingChange);
  }
  connect(FUi->chkLivePreview, &QCheckBox::toggled, this, &TMainForm::LightingSettingChange);

  const std::pair<QKeySequence, QPushButton*> shortcuts[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_O), FUi->btnOpenImg},
      {QKeySequence(Qt::CTRL | Qt::Key_G), FUi->btnGenerate},
      {QKeySequence(Qt::CTRL | Qt::Key_S), FUi->btnSaveImg},
  };
  for (const auto& [keys, button] : shortcuts)
    connect(new QShortcut(keys, this), &QShortcut::activated, button, &QPushButton::click);
}

TMainForm::~TMainForm() {
  // The work in hand ends before what it works on goes.
  FJobs.clear();
  FCancel = true;
  if (FWorker.joinable()) FWorker.join();
}

// The stored sizes fit the captions in the font the window was designed with; where the system
// font is wider, the window's font shrinks until every caption shows whole (not below 6 points).
void TMainForm::FitCaptions() {
  const QWidget* captioned[] = {FUi->lblOmbre, FUi->lblRayHmax, FUi->lblRayAngle, FUi->lblHmax, FUi->Label1,
                                FUi->chkExpMode, FUi->chkBlur, FUi->btnOpenImg, FUi->btnGenerate, FUi->btnSaveImg,
                                FUi->chkLivePreview, FUi->chkKeepAspect, FUi->btnDefaults, FUi->lblModel,
                                FUi->lblAzimut, FUi->chkShading, FUi->chkCastShadows, FUi->lblElevation,
                                FUi->lblSunSize, FUi->lblSkyLight, FUi->lblSkyDirections, FUi->chkWrap,
                                FUi->lblPreset, FUi->btnSavePreset, FUi->btnDeletePreset, FUi->lblSunTime,
                                FUi->lblLatitude, FUi->lblLongitude, FUi->btnSunFromTime, FUi->btnSaveNormals,
                                FUi->lblNormalsY};
  const auto fits = [&] {
    for (const QWidget* w : captioned) {
      const QSize hint = w->sizeHint();
      if (hint.width() > w->width()) return false;
      if (qobject_cast<const QLabel*>(w) && hint.height() > w->height()) return false;
    }
    return true;
  };
  QFont f = font();
  while (f.pointSizeF() > 6.0 && !fits()) {
    f.setPointSizeF(f.pointSizeF() - 0.5);
    setFont(f);
  }
}

std::vector<std::pair<QString, QWidget*>> TMainForm::LightingControls() const {
  return {{"shadow", FUi->SpinOmbre},         {"rayAngle", FUi->spinRayAngle}, {"rayMaxHeight", FUi->spinRayHmax},
          {"HMax", FUi->spinHmax},            {"expMode", FUi->chkExpMode},    {"blur", FUi->chkBlur},
          {"blurFactor", FUi->spinBlurFactor}, {"light", FUi->btnLightColor},   {"model", FUi->cmbModel},
          {"azimuth", FUi->spinAzimut},       {"slopeShading", FUi->chkShading}, {"castShadows", FUi->chkCastShadows},
          {"sunSize", FUi->spinSunSize},      {"skyLight", FUi->btnSkyLight},  {"skyDirections", FUi->spinSkyDirections},
          {"wrap", FUi->chkWrap}};
}

std::vector<std::pair<QString, QWidget*>> TMainForm::OptionControls() const {
  return {{"livePreview", FUi->chkLivePreview},
          {"keepAspectRatio", FUi->chkKeepAspect},
          {"sunTime", FUi->edtSunTime},
          {"latitude", FUi->spinLatitude},
          {"longitude", FUi->spinLongitude},
          {"normalsY", FUi->cmbNormalsY}};
}

namespace {

// Keys the lighting settings were stored under before, read when the current key is absent; the next
// save stores the current key and drops the former one.
const std::pair<QString, QString> kFormerLightingKeys[] = {{"HMax", "reliefMaxHeight"}};

QVariant StoredLightingValue(const QSettings& settings, const QString& key) {
  if (QVariant v = settings.value("lighting/" + key); v.isValid()) return v;
  for (const auto& [current, former] : kFormerLightingKeys)
    if (current == key) return settings.value("lighting/" + former);
  return {};
}

} // namespace

void TMainForm::LoadSettings() {
  const std::unique_ptr<QSettings> settings = OpenWindowSettings();
  for (const auto& [key, w] : LightingControls())
    if (const QVariant v = StoredLightingValue(*settings, key); v.isValid()) SetControlValue(w, v);
  for (const auto& [key, w] : OptionControls())
    if (const QVariant v = settings->value("view/" + key); v.isValid()) SetControlValue(w, v);
  FillPresets(settings->value("lighting/preset", kLibraryPresetPrefix + kDefaultLightMapPreset).toString());
  FOpenFolder = FileName(settings->value("folders/open").toString());
  FSaveFolder = FileName(settings->value("folders/save").toString());
}

void TMainForm::SaveSettings() {
  const std::unique_ptr<QSettings> settings = OpenWindowSettings();
  for (const auto& [key, w] : LightingControls()) settings->setValue("lighting/" + key, ControlValue(w));
  for (const auto& [current, former] : kFormerLightingKeys) settings->remove("lighting/" + former);
  for (const auto& [key, w] : OptionControls()) settings->setValue("view/" + key, ControlValue(w));
  settings->setValue("lighting/preset", FUi->cmbPreset->currentData());
  settings->setValue("folders/open", QFileName(FOpenFolder));
  settings->setValue("folders/save", QFileName(FSaveFolder));
  settings->sync();
}

// ---------------------------------------------------------------------------------------------
// Handlers

void TMainForm::FormShow() {
  // Called from showEvent, so a failure is reported later from the event loop and not while the
  // window is being shown. Without a string to remember it in, each failure is reported.
  ProtectDeferred(
      [this] {
        FSourceBitmap = CreateBitmap(256, 256);
        FResultBitmap = CreateBitmap(256, 256);
        FSourceView = CreateBitmap(256, 256);
        FResultView = CreateBitmap(256, 256);
        CreateStopWatch();
        // Set last: if a step above throws, FCreated stays false, the handlers stay idle and the
        // next show tries again.
        FCreated = true;
      },
      nullptr);
}

void TMainForm::btnOpenImgClick() {
  Protect([this] {
    if (!OpenPictureDialog) return;
    if (const std::optional<std::string> f = OpenPictureDialog(BuildOpenPictureFilter(PictureFormats ? PictureFormats() : std::vector<TPictureFormat>{})))
      OpenPicture(*f);
  });
}

// The load waits for the event loop, so an error box comes up over a window already shown. The
// window must have been shown by the time the timer fires, or OpenPicture finds no bitmaps and
// returns. The outer lambda copies the name because the caller's string may be gone by then.
void TMainForm::OpenAtStart(const std::string& fileName) {
  QTimer::singleShot(0, this, [this, fileName] { Protect([this, &fileName] { OpenPicture(fileName); }); });
}

void TMainForm::OpenPicture(const std::string& fileName) {
  if (!FCreated) return;
  struct TLoad {
    std::unique_ptr<TKQBitmap> Picture;
    std::unique_ptr<TKQBitmap> Result;
    std::unique_ptr<TKQBitmap> View;
    std::vector<std::string> LoadErrors;
  };
  auto load = std::make_shared<TLoad>();
  TJob job;
  job.Start = [this, fileName, load]() -> std::function<void()> {
    std::optional<TKQRAWLayout> layout;
    if (IsRawHeightmapName(fileName)) {
      layout = RawLayoutFor(fileName);
      if (!layout) return {};
    }
    FUi->Bar->setMaximum(100);
    const int32_t width = FUi->pnlViewSrc->width(), height = FUi->pnlViewSrc->height();
    const bool keepAspect = FUi->chkKeepAspect->isChecked();
    return [this, fileName, load, layout, width, height, keepAspect] {
      // Loaded aside first, so that neither a failed load nor a result that cannot take the new
      // size leaves source and result of different sizes.
      const TKQRAWLayout before = DefaultRAWLayout();
      if (layout) SetDefaultRAWLayout(*layout);
      try {
        load->Picture = LoadPicture(fileName, load->LoadErrors);
      } catch (...) {
        SetDefaultRAWLayout(before);
        throw;
      }
      SetDefaultRAWLayout(before);
      load->Result = CreateBitmap(load->Picture->Width(), load->Picture->Height());
      load->View = CreateBitmap(1, 1);
      MakeView(*load->Picture, *load->View, width, height, keepAspect);
    };
  };
  job.Done = [this, fileName, load](const std::optional<std::string>& error) {
    if (error) throw Exception(*error);
    FResultBitmap = std::move(load->Result);
    FSourceBitmap = std::move(load->Picture);
    FSourceView = std::move(load->View);
    FSourceViewVersion = ++FSourceVersion;
    ++FResultVersion;
    FSourceFileName = fileName;
    FOpenFolder = FolderOf(fileName);
    QString status = PictureStatus(*FSourceBitmap);
    const TKQGeoReference* geo = FSourceBitmap->GeoReference();
    if (geo && geo->IsGeoreferenced()) {
      // The sun is placed for the map's centre.
      double latitude = 0, longitude = 0;
      if (KQGeoCentre(*geo, FSourceBitmap->Width(), FSourceBitmap->Height(), latitude, longitude)) {
        FUi->spinLatitude->setValue(latitude);
        FUi->spinLongitude->setValue(longitude);
      }
    }
    // Heights in true units give the relief in pixel widths by the command line's rule. The field
    // shows it rounded; while it shows that, the lighting takes the exact relief, as the command
    // line does.
    FTerrainRelief = 0;
    const TTerrainRelief relief = TerrainRelief(geo, FSourceBitmap->Width(), FSourceBitmap->Height());
    if (relief.TrueUnits) {
      FUi->spinHmax->setValue(relief.HMax);
      status += QStringLiteral(", relief de %1 largeurs de pixel").arg(QLocale().toString(relief.HMax, 'g', 4));
      if (relief.PixelSizeFrom == TReliefPixelSize::NoGeoreference)
        status += QStringLiteral(" (pixel de 1 faute de géoréférencement)");
      if (relief.HMax > FUi->spinHmax->maximum() || relief.HMax < FUi->spinHmax->minimum()) {
        status += QStringLiteral(" (ramené à %1)").arg(QLocale().toString(FUi->spinHmax->value(), 'g', 4));
      } else {
        FTerrainRelief = relief.HMax;
        FTerrainReliefShown = FUi->spinHmax->value();
      }
    }
    if (relief.Rotated) status += QStringLiteral(" ; ") + QString::fromUtf8(kTerrainRotationNotApplied);
    FUi->lblStatus->setText(status);
    // The result holds nothing of this picture yet: its view shows the empty panel, Save refuses.
    FHasLightMap = false;
    FUi->pnlViewSrc->update();
    FUi->pnlViewDest->update();
    if (FSourceViewer) FSourceViewer->SetPicture(*FSourceBitmap);
    if (FResultViewer) FResultViewer->ClearPicture();
    if (FUi->chkLivePreview->isChecked()) LightingSettingChange();
    // The message box's own event loop paints the picture behind it.
    if (!load->LoadErrors.empty()) {
      std::string message = "Image chargée avec des erreurs :";
      for (const std::string& e : load->LoadErrors) message += "\n" + e;
      Report(message);
    }
  };
  Enqueue(std::move(job));
}

void TMainForm::btnGenerateClick() {
  Protect([this] {
    if (!FCreated) return;
    TJob job;
    job.Generation = true;
    // The settings of when the generation starts: changes made while others ran are all in.
    job.Start = [this]() -> std::function<void()> {
      if (!FCreated) return {};
      return GenerateLightMap(*FSourceBitmap, *FResultBitmap, static_cast<uint8_t>(FUi->SpinOmbre->value() & 0xFF),
                              static_cast<float>(FUi->spinRayAngle->value()),
                              static_cast<float>(FUi->spinRayHmax->value()), ReliefHeight(),
                              TKQColor::FromColor(FUi->btnLightColor->ButtonColor()));
    };
    job.Done = [this](const std::optional<std::string>& error) {
      FUi->Bar->SetPosition(0);
      FUi->pnlViewDest->update();
      if (error) throw Exception(*error);
      FHasLightMap = true;
      FResultView = std::move(FNextResultView);
      FResultViewVersion = FResultVersion;
      ShowElapsedTime();
      if (FResultViewer) FResultViewer->SetPicture(*FResultBitmap);
      emit LightMapGenerated();
    };
    Enqueue(std::move(job));
  });
}

std::function<void()> TMainForm::GenerateLightMap(const TKQBitmap& source, TKQBitmap& result, uint8_t shadow,
                                                  float angle, float rayMaxHeight, float hMax, TKQColor light) {
  FHasLightMap = false;
  ++FResultVersion;
  // A maximum of 0 would turn the bar into a busy indicator (one-row pictures).
  const int barRows = std::max(result.MaxHeight(), 1);
  FUi->Bar->setMaximum(barRows);
  const bool expMode = FUi->chkExpMode->isChecked();
  LightMapSettings settings;
  settings.Model = SunModel() ? TLightModel::Sun : TLightModel::Edge;
  settings.Edge = {.Shadow = shadow, .Angle = angle, .RayMaxHeight = rayMaxHeight, .HMax = hMax, .Light = light,
                   .ExpMode = expMode};
  settings.Sun = {.Shadow = shadow,
                  .Angle = angle,
                  .HMax = hMax,
                  .Light = light,
                  .ExpMode = expMode,
                  .Azimuth = FUi->spinAzimut->value(),
                  .Shading = FUi->chkShading->isChecked() ? TSunShading::Diffuse : TSunShading::None,
                  .CastShadows = FUi->chkCastShadows->isChecked(),
                  .SunSize = FUi->spinSunSize->value(),
                  .SkyLight = TKQColor::FromColor(FUi->btnSkyLight->ButtonColor()),
                  .SkyDirections = FUi->spinSkyDirections->value(),
                  .Wrap = FUi->chkWrap->isChecked()};
  const std::optional<int32_t> blur =
      FUi->chkBlur->isChecked() ? std::optional<int32_t>(RoundHalfEven(FUi->spinBlurFactor->value())) : std::nullopt;
  const int32_t width = FUi->pnlViewDest->width(), height = FUi->pnlViewDest->height();
  const bool keepAspect = FUi->chkKeepAspect->isChecked();
  // The panel keeps showing the last view while the next one is made.
  FNextResultView = CreateBitmap(1, 1);
  TKQBitmap* view = FNextResultView.get();
  FResultInUse = true;
  return [=, this, &source, &result] {
    TSharedProgress progress(FProgress, FCancel, barRows);
    StartStopWatch();
    ::GenerateLightMap(source, result, settings, &progress);
    StopStopWatch();
    // The lightmap lies where its map lies (a GeoTIFF of it lays it over its source).
    if (const TKQGeoReference* geo = source.GeoReference())
      result.SetGeoReference(*geo);
    else
      result.DropGeoReference();
    if (blur) BlurResult(result, *blur);
    MakeView(result, *view, width, height, keepAspect);
  };
}

void TMainForm::pnlViewSrcPaint() {
  ProtectDeferred(
      [this] {
        // A load works on a picture of its own: the source is never in use.
        if (FCreated)
          DrawView(*FSourceBitmap, *FSourceView, *FUi->pnlViewSrc, FSourceVersion, FSourceViewVersion, false);
      },
      &FSourcePaintError);
}

void TMainForm::pnlViewDestPaint() {
  ProtectDeferred(
      [this] {
        // Without a lightmap the panel shows only its background; while one is made, the last one.
        if (FCreated && (FHasLightMap || (FResultInUse && FResultViewVersion != 0)))
          DrawView(*FResultBitmap, *FResultView, *FUi->pnlViewDest, FResultVersion, FResultViewVersion, FResultInUse);
      },
      &FResultPaintError);
}

void TMainForm::btnSaveImgClick() {
  Protect([this] {
    if (!FCreated || !SavePictureDialog) return;
    TJob job;
    // Asked when its turn comes: after the generation that was running, its lightmap is the one.
    job.Start = [this]() -> std::function<void()> {
      if (!FCreated) return {};
      if (!FHasLightMap) {
        Report(kNoLightMapToSave);
        return {};
      }
      const std::optional<std::pair<std::string, std::string>> target =
          AskSaveFile(ProposedLightMapFileName(FSourceFileName));
      if (!target) return {};
      FUi->Bar->setMaximum(100);
      FResultInUse = true;
      return [this, fileName = target->first, writer = target->second] {
        FResultBitmap->SetOnProgress(PercentToBar());
        try {
          SaveResult(*FResultBitmap, fileName, writer);
        } catch (...) {
          FResultBitmap->SetOnProgress(nullptr);
          throw;
        }
        FResultBitmap->SetOnProgress(nullptr);
      };
    };
    job.Done = [this](const std::optional<std::string>& error) {
      FUi->Bar->SetPosition(0);
      if (error) throw Exception(*error);
    };
    Enqueue(std::move(job));
  });
}

std::optional<std::pair<std::string, std::string>> TMainForm::AskSaveFile(const std::string& proposedFileName) {
  std::string proposed = proposedFileName;
  if (!FSaveFolder.empty())
    proposed = (std::filesystem::path(FSaveFolder) / std::filesystem::path(proposed).filename()).string();
  const TKQGeoReference* geo = FSourceBitmap->GeoReference();
  const std::vector<TSaveFormat> formats = SaveFormats(geo && geo->IsGeoreferenced());
  QStringList filters;
  for (const TSaveFormat& f : formats) filters << f.Filter;
  std::optional<TSaveChoice> choice = SavePictureDialog(proposed, filters.join(QStringLiteral(";;")), kSaveSuffix);
  if (!choice) return std::nullopt;
  FSaveFolder = FolderOf(choice->FileName);
  const std::string writer = ChooseLightMapWriter(choice->FileName, choice->NameFilter, formats);
  return std::make_pair(choice->FileName, writer);
}

void TMainForm::btnSaveNormalsClick() {
  Protect([this] {
    if (!FCreated || !SavePictureDialog) return;
    TJob job;
    job.Start = [this]() -> std::function<void()> {
      if (!FCreated) return {};
      const std::optional<std::pair<std::string, std::string>> target =
          AskSaveFile(ProposedNormalMapFileName(FSourceFileName));
      if (!target) return {};
      TNormalMapParams params;
      params.HMax = ReliefHeight();
      params.Y = FUi->cmbNormalsY->currentIndex() == 1 ? TNormalsY::Down : TNormalsY::Up;
      FUi->Bar->setMaximum(std::max(FSourceBitmap->MaxHeight(), 1));
      return [this, fileName = target->first, writer = target->second, params] {
        const TKQBitmap& source = *FSourceBitmap;
        TKQBitmap normals(source.Width(), source.Height());
        TSharedProgress progress(FProgress, FCancel);
        GenerateNormalMap(source, normals, params, &progress);
        if (const TKQGeoReference* geo = source.GeoReference()) normals.SetGeoReference(*geo);
        SaveResult(normals, fileName, writer);
      };
    };
    job.Done = [this](const std::optional<std::string>& error) {
      FUi->Bar->SetPosition(0);
      if (error) throw Exception(*error);
    };
    Enqueue(std::move(job));
  });
}

void TMainForm::btnDefaultsClick() {
  Protect([this] {
    // One preview for the lot, as for any other changes made in one go.
    for (const auto& [w, v] : FDefaults) SetControlValue(w, v);
    FUi->cmbPreset->setCurrentIndex(FUi->cmbPreset->findData(kLibraryPresetPrefix + kDefaultLightMapPreset));
  });
}

void TMainForm::FillPresets(const QString& selectKey) {
  const QSignalBlocker quiet(FUi->cmbPreset);
  FUi->cmbPreset->clear();
  for (const std::string& name : LightMapPresetNames())
    FUi->cmbPreset->addItem(QString::fromStdString(name), kLibraryPresetPrefix + QString::fromStdString(name));
  const std::unique_ptr<QSettings> settings = OpenWindowSettings();
  settings->beginGroup(QStringLiteral("presets"));
  QStringList names;
  for (const QString& group : settings->childGroups()) names << QUrl::fromPercentEncoding(group.toLatin1());
  names.sort(Qt::CaseInsensitive);
  for (const QString& name : names) FUi->cmbPreset->addItem(name, kUserPresetPrefix + name);
  const int index = FUi->cmbPreset->findData(selectKey);
  FUi->cmbPreset->setCurrentIndex(index >= 0 ? index : 0);
  FUi->btnDeletePreset->setEnabled(FUi->cmbPreset->currentData().toString().startsWith(kUserPresetPrefix));
}

void TMainForm::ApplyLightMapSettings(const LightMapSettings& settings) {
  // The values both models have are taken from the chosen model's parameters.
  const bool sun = settings.Model == TLightModel::Sun;
  const TSunLightParams& s = settings.Sun;
  const TEdgeLightParams& e = settings.Edge;
  const int model = FUi->cmbModel->findData(QString::fromLatin1(LightModelName(settings.Model)));
  if (model >= 0) FUi->cmbModel->setCurrentIndex(model);
  FUi->SpinOmbre->setValue(sun ? s.Shadow : e.Shadow);
  FUi->spinRayAngle->setValue(sun ? s.Angle : e.Angle);
  FUi->spinRayHmax->setValue(e.RayMaxHeight);
  FUi->spinHmax->setValue(sun ? s.HMax : e.HMax);
  FUi->btnLightColor->SetButtonColor((sun ? s.Light : e.Light).AsColor());
  FUi->chkExpMode->setChecked(sun ? s.ExpMode : e.ExpMode);
  FUi->spinAzimut->setValue(s.Azimuth);
  FUi->chkShading->setChecked(s.Shading == TSunShading::Diffuse);
  FUi->chkCastShadows->setChecked(s.CastShadows);
  FUi->spinSunSize->setValue(s.SunSize);
  FUi->btnSkyLight->SetButtonColor(s.SkyLight.AsColor());
  FUi->spinSkyDirections->setValue(s.SkyDirections);
  FUi->chkWrap->setChecked(s.Wrap);
}

void TMainForm::cmbPresetChange() {
  Protect([this] {
    const QString key = FUi->cmbPreset->currentData().toString();
    if (key.startsWith(kLibraryPresetPrefix)) {
      if (const std::optional<LightMapSettings> preset =
              LightMapPreset(key.mid(kLibraryPresetPrefix.size()).toStdString()))
        ApplyLightMapSettings(*preset);
      return;
    }
    if (!key.startsWith(kUserPresetPrefix)) return;
    const std::unique_ptr<QSettings> settings = OpenWindowSettings();
    settings->beginGroup(UserPresetGroup(key.mid(kUserPresetPrefix.size())));
    for (const auto& [name, w] : LightingControls())
      if (const QVariant v = settings->value(name); v.isValid()) SetControlValue(w, v);
  });
}

void TMainForm::btnSavePresetClick() {
  Protect([this] {
    if (!PresetNameDialog) return;
    const QString current = FUi->cmbPreset->currentData().toString();
    const QString proposed = current.startsWith(kUserPresetPrefix) ? current.mid(kUserPresetPrefix.size()) : QString();
    const std::optional<QString> answer = PresetNameDialog(proposed);
    if (!answer) return;
    const QString name = answer->trimmed();
    if (name.isEmpty()) throw Exception("Donnez un nom au préréglage.");
    for (const std::string& library : LightMapPresetNames())
      if (name == QString::fromStdString(library))
        throw Exception("« " + name.toStdString() + " » est le nom d'un préréglage fourni : choisissez-en un autre.");
    {
      const std::unique_ptr<QSettings> settings = OpenWindowSettings();
      settings->remove(UserPresetGroup(name));
      settings->beginGroup(UserPresetGroup(name));
      for (const auto& [key, w] : LightingControls()) settings->setValue(key, ControlValue(w));
    }
    FillPresets(kUserPresetPrefix + name);
  });
}

void TMainForm::btnDeletePresetClick() {
  Protect([this] {
    const QString key = FUi->cmbPreset->currentData().toString();
    if (!key.startsWith(kUserPresetPrefix)) return;
    OpenWindowSettings()->remove(UserPresetGroup(key.mid(kUserPresetPrefix.size())));
    FillPresets(kLibraryPresetPrefix + kDefaultLightMapPreset);
  });
}

void TMainForm::btnSunFromTimeClick() {
  Protect([this] {
    double when = 0;
    std::string error;
    if (!KQParseSunTime(FUi->edtSunTime->text().trimmed().toStdString(), when, error))
      throw Exception("Date et heure : " + error);
    const TKQSunPosition sun = KQSunPositionAt(when, FUi->spinLatitude->value(), FUi->spinLongitude->value());
    if (!(sun.Elevation >= 1 && sun.Elevation <= 89))
      throw Exception(QStringLiteral("Le soleil est à %1° au-dessus de l'horizon à cette heure en ce lieu : il faut "
                                     "de 1 à 89°.")
                          .arg(QLocale().toString(sun.Elevation, 'f', 2))
                          .toStdString());
    // One preview for both, as for any changes made in one go; 360 is the azimuth 0.
    FUi->spinAzimut->setValue(sun.Azimuth >= 359.995 ? 0 : sun.Azimuth);
    FUi->spinElevation->setValue(sun.Elevation);
  });
}

float TMainForm::ReliefHeight() const {
  const double shown = FUi->spinHmax->value();
  return FTerrainRelief > 0 && shown == FTerrainReliefShown ? FTerrainRelief : static_cast<float>(shown);
}

bool TMainForm::SunModel() const { return FUi->cmbModel->currentData().toString() == QLatin1String("sun"); }

// Fields that mean nothing for the chosen model are disabled: the sun's own settings for the
// rays from the left; the rays' height and angle (the elevation stands for it) for the sun.
void TMainForm::cmbModelChange() {
  const bool sun = SunModel();
  for (QWidget* w : SunOnlyControls()) w->setEnabled(sun);
  for (QWidget* w : EdgeOnlyControls()) w->setEnabled(!sun);
  // The sun takes a relief of up to 1 000 000 pixel widths (a 16-bit map of a tall mountain at fine
  // pixels), the rays from the left 255 at most: leaving the sun brings a higher relief down to 255.
  FUi->spinHmax->setMaximum(sun ? kSunMaxRelief : 255);
}

std::vector<QWidget*> TMainForm::SunOnlyControls() const {
  return {FUi->lblAzimut,  FUi->spinAzimut,  FUi->chkShading,  FUi->chkCastShadows,    FUi->lblElevation,
          FUi->spinElevation, FUi->lblSunSize, FUi->spinSunSize, FUi->lblSkyLight, FUi->btnSkyLight,
          FUi->lblSkyDirections, FUi->spinSkyDirections, FUi->chkWrap, FUi->lblSunTime, FUi->edtSunTime,
          FUi->lblLatitude, FUi->spinLatitude, FUi->lblLongitude, FUi->spinLongitude, FUi->btnSunFromTime};
}

std::vector<QWidget*> TMainForm::EdgeOnlyControls() const {
  return {FUi->lblRayHmax, FUi->spinRayHmax, FUi->lblRayAngle, FUi->spinRayAngle};
}

// The proportions matter only to DrawView, so a repaint is enough and the lightmap stays valid.
void TMainForm::chkKeepAspectClick() {
  FUi->pnlViewSrc->update();
  FUi->pnlViewDest->update();
}

// Gathers changes into one preview: the first sets FPreviewPending and queues a run, and those
// that follow before it fires return at once. If the defaults button alters five controls, one
// generation follows, and it reads their final values because the timer fires after the handler
// has ended.
void TMainForm::LightingSettingChange() {
  if (!FUi->chkLivePreview->isChecked() || FPreviewPending) return;
  FPreviewPending = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the run, so that a change arriving during it can queue another.
    FPreviewPending = false;
    // Tested again because the box may have been unticked since the run was queued.
    if (FUi->chkLivePreview->isChecked()) btnGenerateClick();
  });
}

void TMainForm::pnlViewSrcDblClick() {
  Protect([this] {
    if (FCreated) ShowViewer(FSourceViewer, QStringLiteral("Source"), FSourceBitmap.get());
  });
}

void TMainForm::pnlViewDestDblClick() {
  Protect([this] {
    if (!FCreated) return;
    // The lightmap being made or saved is shown once that work is over.
    TJob job;
    job.Start = [this]() -> std::function<void()> {
      if (FCreated) ShowViewer(FResultViewer, QStringLiteral("Lightmap"), FHasLightMap ? FResultBitmap.get() : nullptr);
      return {};
    };
    Enqueue(std::move(job));
  });
}

// The viewer is created at its first use and reused afterwards, getting the current picture at
// each call. The QPointer turns null by itself when the viewer is deleted, so the next call makes
// a new one. The main window is its parent.
void TMainForm::ShowViewer(QPointer<TPictureViewer>& viewer, const QString& what, const TKQBitmap* picture) {
  if (!viewer) viewer = new TPictureViewer(what, this);
  if (picture)
    viewer->SetPicture(*picture);
  else
    viewer->ClearPicture();
  viewer->show();
  viewer->raise();
  viewer->activateWindow();
}

void TMainForm::FormCloseQuery(bool& canClose) {
  // What waits is dropped; a generation running stops at its next row; anything else running ends
  // first (a save leaves a whole file, never a part of one).
  FJobs.clear();
  if (FRunning && FRunningJob.Generation) FCancel = true;
  if (FRunning) FinishRunningJob();
  FreeStopWatch();
  canClose = true;
}

void TMainForm::FormClose() {
  // Saved under its own Protect: a failure is reported and the release below still takes place.
  Protect([this] { SaveSettings(); });
  // Deleting through a null QPointer does nothing, so a viewer that was never opened needs no
  // test.
  delete FSourceViewer;
  delete FResultViewer;
  FResultView.reset();
  FSourceView.reset();
  FResultBitmap.reset();
  FSourceBitmap.reset();
  // Back to the state before the first show: showing the window again creates new bitmaps, while
  // an opening or a preview still queued finds FCreated false and does nothing.
  FCreated = false;
  FHasLightMap = false;
}

// ---------------------------------------------------------------------------------------------
// Window events

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Shown again after being minimised: the bitmaps are already there.
  if (!FCreated) FormShow();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  bool canClose = true;
  FormCloseQuery(canClose);
  if (!canClose) {
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
}

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
  const QMimeData* data = event->mimeData();
  // Only the first item counts, and it must be a local file. Whether it is a readable picture is
  // found out by OpenPicture, after the drop.
  if (data->hasUrls() && !data->urls().isEmpty() && data->urls().constFirst().isLocalFile())
    event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.isEmpty() || !urls.constFirst().isLocalFile()) return;
  event->acceptProposedAction();
  // Opened once the drop has finished: the drag source waits for it, and an error opens a dialog.
  const std::string fileName = FileName(urls.constFirst().toLocalFile());
  QTimer::singleShot(0, this, [this, fileName] { Protect([this, &fileName] { OpenPicture(fileName); }); });
}

// ---------------------------------------------------------------------------------------------
// Error reporting

void TMainForm::Report(const std::string& message) {
  // Protect passes an empty message for an exception that is not a std::exception, so there is no
  // text to show.
  if (ShowMessage) ShowMessage(message.empty() ? std::string("Erreur inconnue") : message);
}

// Ends the exceptions of a handler's body here, since Qt does not support letting them travel
// through its event loop. The message appears at once, which suits user actions but not painting.
void TMainForm::Protect(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    Report(e.what());
  } catch (...) {
    Report(std::string());
  }
}

// Like Protect, but the message is posted to the event loop, because a box opened inside a paint
// or show event would run a nested loop there. lastReported holds the last failure: a paint that
// fails three times with the same text is reported once, and a success clears the memory so that
// the error can be reported again.
void TMainForm::ProtectDeferred(const std::function<void()>& body, std::string* lastReported) {
  std::string message;
  try {
    body();
    if (lastReported) lastReported->clear();
    return;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  if (lastReported) {
    if (*lastReported == message) return;
    *lastReported = message;
  }
  // The message is copied into the lambda, as this call has returned by the time the timer fires.
  QTimer::singleShot(0, this, [this, message] { Report(message); });
}

// ---------------------------------------------------------------------------------------------
// The library's pieces

std::unique_ptr<TKQBitmap> TMainForm::CreateBitmap(int32_t width, int32_t height) {
  // Zero-filled: the panels show black until a picture is opened.
  return std::make_unique<TKQBitmap>(width, height);
}

std::unique_ptr<TKQBitmap> TMainForm::LoadPicture(const std::string& fileName, std::vector<std::string>& loadErrors) {
  auto bitmap = std::make_unique<TKQBitmap>();
  // The list a reader reports holds all its problems so far: the last report is the whole story.
  bitmap->SetOnLoadError(
      [&loadErrors](TObject*, int32_t, const std::vector<std::string>& errors) { loadErrors = errors; });
  bitmap->SetOnProgress(PercentToBar());
  bitmap->LoadFromFile(fileName);
  bitmap->SetOnLoadError(nullptr);
  bitmap->SetOnProgress(nullptr);
  return bitmap;
}

void TMainForm::CreateStopWatch() { FStopWatch = std::make_unique<TKQStopWatch>(); }

// From here on starting, stopping and showing the time do nothing until CreateStopWatch is called
// again.
void TMainForm::FreeStopWatch() { FStopWatch.reset(); }

void TMainForm::StartStopWatch() {
  if (FStopWatch) FStopWatch->Start(false);
}

void TMainForm::StopStopWatch() {
  if (FStopWatch) FStopWatch->Stop();
}

void TMainForm::ShowElapsedTime() {
  if (FStopWatch) setWindowTitle(QString::fromStdString("Temps : " + FStopWatch->GetValueAsMilliseconds()));
}

void TMainForm::BlurResult(TKQBitmap& result, int32_t radius) { result.BlurFilter().BoxBlur(radius); }

// BMP through the platform bitmap (which writes BMP under any name: the name has no extension or
// ".bmp"); the other formats through the library's writer for that extension.
void TMainForm::SaveResult(TKQBitmap& result, const std::string& fileName, const std::string& writer) {
  if (writer == "bmp")
    result.ExportToBitmap()->SaveToFile(fileName);
  else
    SaveImageFile(result, fileName, {}, writer);
}

// The view of a picture for a panel of that size (or the largest size of the picture's proportions
// inside it): a picture larger than that is reduced by area averaging, so that its detail shows as
// its mean; a smaller one is copied and stretched.
void TMainForm::MakeView(const TKQBitmap& picture, TKQBitmap& view, int32_t panelWidth, int32_t panelHeight,
                         bool keepAspect) {
  int32_t width = std::max(panelWidth, 1), height = std::max(panelHeight, 1);
  if (keepAspect) TKQBitmapTransformations::FitAspectRatio(picture.Width(), picture.Height(), width, height);
  if (picture.Width() > width || picture.Height() > height) {
    ReduceByAreaAverage(picture, view, width, height);
  } else {
    view.Assign(picture);
    view.Transformation().Stretch(width, height, false);
  }
}

// The view drawn centred, opaque over the panel's background.
void TMainForm::DrawView(const TKQBitmap& bitmap, TKQBitmap& view, TPaintPanel& panel, uint64_t pictureVersion,
                         uint64_t& viewVersion, bool pictureInUse) {
  TCanvas* canvas = panel.Canvas();
  if (!canvas || panel.width() <= 0 || panel.height() <= 0) return;
  // A picture in use is not even looked at (a save lends its pixels to the writer): its view is
  // drawn as it is.
  if (!pictureInUse) {
    int32_t width = panel.width(), height = panel.height();
    if (FUi->chkKeepAspect->isChecked())
      TKQBitmapTransformations::FitAspectRatio(bitmap.Width(), bitmap.Height(), width, height);
    // A picture the view reduces is reduced once (per version and size); a smaller one is copied
    // and stretched at every paint, so that the view follows every change of its pixels.
    const bool reduced = bitmap.Width() > width || bitmap.Height() > height;
    if (!reduced || viewVersion != pictureVersion || view.Width() != width || view.Height() != height) {
      MakeView(bitmap, view, panel.width(), panel.height(), FUi->chkKeepAspect->isChecked());
      viewVersion = pictureVersion;
    }
  }
  const int32_t left = (panel.width() - view.Width()) / 2, top = (panel.height() - view.Height()) / 2;
  view.DrawToCanvas(*canvas, TRect{left, top, left + view.Width(), top + view.Height()}, true, true);
}

// ---------------------------------------------------------------------------------------------
// Work off the interface thread

void TMainForm::Enqueue(TJob job) {
  if (job.Generation) {
    // Generations waiting make one: it reads the settings when it starts.
    if (std::any_of(FJobs.begin(), FJobs.end(), [](const TJob& waiting) { return waiting.Generation; })) return;
    // A generation running with nothing behind it is replaced by this one: it stops at its next row.
    if (FRunning && FRunningJob.Generation && FJobs.empty()) FCancel = true;
  }
  FJobs.push_back(std::move(job));
  if (!FRunning) StartNextJob();
}

void TMainForm::StartNextJob() {
  while (!FRunning && !FJobs.empty()) {
    TJob job = std::move(FJobs.front());
    FJobs.pop_front();
    std::function<void()> work;
    Protect([&] { work = job.Start(); });
    if (!work) {
      FResultInUse = false;
      continue;
    }
    FRunningJob = std::move(job);
    FRunning = true;
    FWorkError.reset();
    FWorkCancelled = false;
    FCancel = false;
    FProgress.store(0, std::memory_order_relaxed);
    FUi->Bar->SetPosition(0);
    FProgressTimer->start();
    const uint64_t serial = ++FJobSerial;
    FWorker = std::thread([this, work = std::move(work), serial] {
      try {
        work();
      } catch (const TWorkCancelled&) {
        FWorkCancelled = true;
      } catch (const std::exception& e) {
        FWorkError = LoadFailureText(e);
      } catch (...) {
        FWorkError = std::string();
      }
      // Read once the thread is joined, on the interface thread.
      QMetaObject::invokeMethod(this, [this, serial] { JobEnded(serial); }, Qt::QueuedConnection);
    });
  }
}

void TMainForm::JobEnded(uint64_t serial) {
  // Already finished by a close that waited for it.
  if (!FRunning || serial != FJobSerial) return;
  FinishRunningJob();
  StartNextJob();
  emit WorkDone();
}

void TMainForm::FinishRunningJob() {
  if (FWorker.joinable()) FWorker.join();
  FProgressTimer->stop();
  FRunning = false;
  FResultInUse = false;
  TJob job = std::move(FRunningJob);
  FRunningJob = TJob();
  const std::optional<std::string> error = std::move(FWorkError);
  FWorkError.reset();
  // A cancelled generation shows nothing: the lightmap it was making is no longer wanted.
  if (FWorkCancelled) {
    FUi->Bar->SetPosition(0);
    return;
  }
  Protect([&] {
    if (job.Done) job.Done(error);
  });
}

TKQProgressEvent TMainForm::PercentToBar() {
  return [this](TObject*, TKQProgressStage, uint8_t percent, bool, const TRect&, const std::string&, bool&) {
    FProgress.store(percent, std::memory_order_relaxed);
  };
}

void TMainForm::WaitUntilIdle() {
  while (Busy()) {
    QEventLoop loop;
    connect(this, &TMainForm::WorkDone, &loop, &QEventLoop::quit);
    if (Busy()) loop.exec();
  }
}

// ---------------------------------------------------------------------------------------------
// RAW heightmaps that are not square

TKQRAWLayout SquarestRawLayout(uint64_t samples) {
  TKQRAWLayout layout;
  if (samples == 0) return layout;
  for (uint64_t h = uint64_t(std::sqrt(double(samples))) + 1; h >= 1; --h) {
    if (h * h > samples || samples % h != 0) continue;
    const uint64_t w = samples / h;
    if (w > uint64_t(INT32_MAX)) break;
    layout.Width = int32_t(w);
    layout.Height = int32_t(h);
    break;
  }
  return layout;
}

std::optional<TKQRAWLayout> TMainForm::RawLayoutFor(const std::string& fileName) {
  std::error_code failed;
  const uintmax_t size = std::filesystem::file_size(fileName, failed);
  // The reader says what is wrong with a file it cannot read (missing, empty, odd size).
  if (failed || size < 2 || size % 2 != 0) return TKQRAWLayout{};
  const uint64_t samples = size / 2;
  const auto side = uint64_t(std::llround(std::sqrt(double(samples))));
  if (side * side == samples) return TKQRAWLayout{};
  if (!RawLayoutDialog) return TKQRAWLayout{};
  TRawLayoutQuestion question;
  question.FileName = fileName;
  question.FileSize = size;
  question.Proposed = SquarestRawLayout(samples);
  const std::unique_ptr<QSettings> settings = OpenWindowSettings();
  const QString key = QStringLiteral("raw/%1").arg(qulonglong(size));
  // Stored as "WIDTHxHEIGHT" and the byte order: "1024x512 little" or "1024x512 big".
  const QStringList stored = settings->value(key).toString().split(' ');
  if (stored.size() == 2) {
    const QStringList wh = stored[0].split('x');
    bool okW = false, okH = false;
    const qulonglong w = wh.size() == 2 ? wh[0].toULongLong(&okW) : 0, h = wh.size() == 2 ? wh[1].toULongLong(&okH) : 0;
    if (okW && okH && w >= 1 && h >= 1 && w * h == samples && w <= INT32_MAX && h <= INT32_MAX) {
      question.Proposed.Width = int32_t(w);
      question.Proposed.Height = int32_t(h);
      question.Proposed.BigEndian = stored[1] == QLatin1String("big");
    }
  }
  std::optional<TKQRAWLayout> answer = RawLayoutDialog(question);
  if (answer)
    settings->setValue(key, QStringLiteral("%1x%2 %3")
                                .arg(answer->Width)
                                .arg(answer->Height)
                                .arg(answer->BigEndian ? QStringLiteral("big") : QStringLiteral("little")));
  return answer;
}
