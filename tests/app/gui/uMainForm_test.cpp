#include "uMainForm.h"

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CastLightRays.h"
#include "ColorButton.h"
#include "KQImageFileIO.h"
#include "PaintPanel.h"

namespace {

// A form that never waits for a person: every dialog is answered by the test, every message kept.
struct TestForm {
  TMainForm Form;
  std::vector<std::string> Messages;
  std::vector<QString> OpenFilters;
  std::optional<std::string> OpenAnswer;
  struct SaveCall {
    std::string Proposed;
    QString Filter;
    QString Suffix;
  };
  std::vector<SaveCall> SaveCalls;
  std::optional<std::string> SaveAnswer;

  TestForm() {
    Form.ShowMessage = [this](const std::string& m) { Messages.push_back(m); };
    Form.OpenPictureDialog = [this](const QString& filter) {
      OpenFilters.push_back(filter);
      return OpenAnswer;
    };
    Form.SavePictureDialog = [this](const std::string& proposed, const QString& filter, const QString& suffix) {
      SaveCalls.push_back({proposed, filter, suffix});
      return SaveAnswer;
    };
    ColorButton()->ChooseColor = [this](const QColor&) -> std::optional<QColor> {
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
  TColorButton* ColorButton() const { return Find<TColorButton>("btnLightColor"); }
};

bool SamePixels(const TKQCustomBitmap& a, const TKQCustomBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  return std::memcmp(a.Pixels(), b.Pixels(), size_t(a.Size())) == 0;
}

void CopyPixels(const TKQCustomBitmap& from, TKQCustomBitmap& to) {
  to.SetSize(from.Width(), from.Height());
  std::memcpy(to.Pixels(), from.Pixels(), size_t(from.Size()));
}

// A relief with slopes and cliffs in red, so that every setting changes the lightmap.
void FillRelief(TKQCustomBitmap& b) {
  for (int32_t y = 0; y < b.Height(); ++y) {
    TKQColor* row = b.GetScanLine(y);
    for (int32_t x = 0; x < b.Width(); ++x) {
      const int red = (x * 7 + y * 3) % 256 < 128 ? (x * 5 + y) % 200 : 255 - (x + 2 * y) % 160;
      row[x] = TKQColor::Create(uint8_t(red), uint8_t(x), uint8_t(y), 255);
    }
  }
}

// A picture written by Qt's own encoder, with a different colour in every pixel.
QImage WriteTestPicture(const QString& path, int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb((x * 5 + y) % 256, (y * 5) % 256, (x * 3 + y * 7) % 256));
  image.save(path, "BMP");
  return image;
}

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
    static const auto type = TKQImageFileIOClass::Make<TDamagedTestImage>(TKQCustomImageFileIO::ClassType());
    return type;
  }
  void ReadData() override {
    SetSize(3, 2);
    Clear(TKQColor::Create(10, 20, 30));
    AddLoadError("Palette incomplète");
    AddLoadError("Données tronquées");
    ReportLoadErrors();
  }
};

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
    return false;
  }
};

std::string SamplePath(const char* name) { return std::string(RELUMINA_SOURCE_DIR) + "/samples/" + name; }

QString MessagesText(const std::vector<std::string>& m) {
  QStringList l;
  for (const std::string& s : m) l << QString::fromStdString(s);
  return l.join(" | ");
}

} // namespace

class TMainFormTest : public QObject {
  Q_OBJECT

private slots:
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
  void BlurFollowsTheCheckBox();
  void SaveWritesABmpThatLoadsBack();
  void CancelledDialogsDoNothing();
  void HandlerExceptionIsShownAndWindowStaysUsable();
  void DroppedFileOpensLikeTheButton();
  void ShortcutsRunTheButtons();
  void OpenFilter();
  void ProposedSaveName();
};

void TMainFormTest::WindowFrame() {
  TestForm t;
  QCOMPARE(t.Form.objectName(), QStringLiteral("MainForm"));
  QCOMPARE(t.Form.windowTitle(), QStringLiteral("Relumina"));
  QCOMPARE(t.Form.pos(), QPoint(451, 250));
  QVERIFY(t.Show());
  QCOMPARE(t.Form.size(), QSize(1032, 665));
  QCOMPARE(t.Form.minimumSize(), QSize(1032, 665));
  QCOMPARE(t.Form.maximumSize(), QSize(1032, 665));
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
      {"Bar", "QProgressBar", "MainForm", {8, 649, 1016, 8}, nullptr},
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
                           "btnOpenImg", "btnGenerate", "btnSaveImg"}) {
    QWidget* w = t.Find(name);
    QVERIFY2(w->sizeHint().width() <= w->width(), name);
    if (qobject_cast<QLabel*>(w)) QVERIFY2(w->sizeHint().height() <= w->height(), name);
  }
  QVERIFY(t.Form.font().pointSizeF() >= 6.0);
  QVERIFY(!t.Find<QCheckBox>("chkExpMode")->isChecked());
  QVERIFY(!t.Find<QCheckBox>("chkBlur")->isChecked());
  QCOMPARE(t.Find<QProgressBar>("Bar")->minimum(), 0);
  QCOMPARE(t.Find<QProgressBar>("Bar")->value(), 0);
}

void TMainFormTest::SpinEdits() {
  TestForm t;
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
  };
  for (const Row& r : rows) {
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
      // The angle can never reach 90 degrees, nor the heights 0.
      s->setValue(r.TooHigh);
      QCOMPARE(s->value(), r.Max);
      s->setValue(r.TooLow);
      QCOMPARE(s->value(), r.Min);
    }
  }
}

void TMainFormTest::TabOrder() {
  TestForm t;
  QVERIFY(t.Show());
  const QStringList expected = {"btnOpenImg", "SpinOmbre", "spinRayAngle", "spinRayHmax", "spinHmax",
                                "chkExpMode", "chkBlur",   "spinBlurFactor", "btnGenerate", "btnSaveImg"};
  QWidget* first = t.Find("btnOpenImg");
  QStringList chain;
  QWidget* w = first;
  do {
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&t.Form) && w->isEnabled() &&
        w->window() == &t.Form && w != &t.Form && !qobject_cast<QAbstractSpinBox*>(w->parentWidget()))
      chain << w->objectName();
    w = w->nextInFocusChain();
  } while (w != first && chain.size() <= expected.size());
  QVERIFY2(chain == expected, qPrintable(chain.join(' ')));
  // Labels, panels, the colour swatch button and the bar take no focus.
  for (const char* name : {"btnLightColor", "pnlViewSrc", "pnlViewDest", "Bar", "Label1"})
    QVERIFY2(!(t.Find(name)->focusPolicy() & Qt::TabFocus), name);
}

void TMainFormTest::ColoursAndSwatch() {
  TestForm t;
  QVERIFY(t.Show());
  for (const char* name : {"pnlViewSrc", "pnlViewDest"}) {
    QWidget* p = t.Find(name);
    QVERIFY(p->autoFillBackground());
    QCOMPARE(p->palette().color(p->backgroundRole()), QColor(Qt::black));
  }
  TColorButton* c = t.ColorButton();
  QCOMPARE(c->ButtonColor(), TColor(0x4F4F4F));
  QCOMPARE(c->BorderWidth(), 2);
  QCOMPARE(c->ButtonColorSize(), 16);
  // The swatch, centred in the button, shows the colour inside its border.
  QImage shot = c->grab().toImage();
  const QPoint centre(c->width() / 2, c->height() / 2);
  QCOMPARE(shot.pixelColor(centre), QColor(0x4F, 0x4F, 0x4F));

  // The dialog starts from the current colour; a choice changes it, a cancel keeps it.
  std::vector<QColor> asked;
  std::optional<QColor> answer = QColor(10, 200, 30);
  c->ChooseColor = [&](const QColor& current) {
    asked.push_back(current);
    return answer;
  };
  c->click();
  QCOMPARE(asked.size(), size_t(1));
  QCOMPARE(asked[0], QColor(0x4F, 0x4F, 0x4F));
  QCOMPARE(c->ButtonColor(), TColor(10 | 200 << 8 | 30 << 16));
  answer.reset();
  c->click();
  QCOMPARE(c->ButtonColor(), TColor(10 | 200 << 8 | 30 << 16));
  shot = c->grab().toImage();
  QCOMPARE(shot.pixelColor(centre), QColor(10, 200, 30));
}

void TMainFormTest::CreatesOnceAndFreesOnClose() {
  TestForm t;
  QVERIFY(t.Form.SourceBitmap() == nullptr);
  QVERIFY(t.Show());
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
  t.Form.showMinimized();
  QCoreApplication::processEvents();
  t.Form.showNormal();
  QVERIFY(QTest::qWaitForWindowExposed(&t.Form));
  t.Form.hide();
  t.Form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&t.Form));
  QCOMPARE(t.Form.SourceBitmap(), bitmaps[0]);
  QCOMPARE(t.Form.SourceBitmap()->GetPixel(3, 4), TKQColor::Create(9, 8, 7));

  QVERIFY(t.Form.close());
  QVERIFY(t.Form.SourceBitmap() == nullptr);
  QVERIFY(t.Form.ResultBitmap() == nullptr);
  QVERIFY(t.Form.SourceView() == nullptr);
  QVERIFY(t.Form.ResultView() == nullptr);
  // The handlers of a closed window have nothing to work on and do nothing.
  t.Form.btnGenerateClick();
  t.Form.btnSaveImgClick();
  QVERIFY(t.SaveCalls.empty());
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

void TMainFormTest::GenerateBeforeAnyOpen() {
  TestForm t;
  QVERIFY(t.Show());
  auto* bar = t.Find<QProgressBar>("Bar");
  QCOMPARE(bar->maximum(), 100);
  t.Button("btnGenerate")->click();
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

  // Records every row the bar is told about.
  std::vector<int> positions;
  auto* bar = t.Find<QProgressBar>("Bar");
  QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) { positions.push_back(v); });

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

  t.Button("btnGenerate")->click();
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), expected));
  QCOMPARE(positions.size() > 200, true);
  QCOMPARE(positions.back(), 0);
  QCOMPARE(*std::max_element(positions.begin(), positions.end()), 255);

  TKQCustomBitmap first(1, 1);
  CopyPixels(*t.Form.ResultBitmap(), first);
  t.Button("btnGenerate")->click();
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), first));
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));

  // The additive rule differs: the check box really reaches the computation.
  t.Find<QCheckBox>("chkExpMode")->setChecked(false);
  t.Button("btnGenerate")->click();
  QVERIFY(!SamePixels(*t.Form.ResultBitmap(), first));
}

void TMainFormTest::ResultViewShowsTheResult() {
  TestForm t;
  QVERIFY(t.Show());
  FillRelief(*t.Form.SourceBitmap());
  t.Button("btnGenerate")->click();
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
  t.Button("btnOpenImg")->click();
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
  QCOMPARE(t.Form.ResultBitmap()->Width(), 100);
  QCOMPARE(t.Form.ResultBitmap()->Height(), 50);
  QCOMPARE(t.Form.SourceFileName(), path.toStdString());

  // Both panels fill their 512 × 512 whatever the proportions: each source pixel becomes a block
  // of 5.12 × 10.24 panel pixels.
  const QImage src = t.Find("pnlViewSrc")->grab().toImage();
  t.Find("pnlViewDest")->grab();
  for (TKQBitmap* view : {t.Form.SourceView(), t.Form.ResultView()}) {
    QCOMPARE(view->Width(), 512);
    QCOMPARE(view->Height(), 512);
  }
  for (int y = 0; y < 50; y += 7)
    for (int x = 0; x < 100; x += 9)
      QCOMPARE(src.pixelColor(int((x + 0.5) * 5.12), int((y + 0.5) * 10.24)), picture.pixelColor(x, y));

  t.Button("btnGenerate")->click();
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  TKQCustomBitmap expected(1, 1);
  CopyPixels(*t.Form.ResultBitmap(), expected);
  CastLightRays(*t.Form.SourceBitmap(), expected, 127, 45.0f, 400.0f, 40.0f, TKQColor::Create(79, 79, 79), false,
                nullptr);
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), expected));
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
  };
  for (const Case& c : cases) {
    TestForm t;
    QVERIFY(t.Show());
    t.OpenAnswer = good.toStdString();
    t.Button("btnOpenImg")->click();
    QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
    TKQBitmap* sourceBefore = t.Form.SourceBitmap();

    t.OpenAnswer = c.File;
    t.Button("btnOpenImg")->click();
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
  t.Button("btnOpenImg")->click();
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
  t.Button("btnGenerate")->click();
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  const QString caption = t.Form.windowTitle();
  const QRegularExpression shape("^Temps : [0-9]+" + QRegularExpression::escape(QString::fromStdString(separator)) +
                                 "[0-9]{12} ms$");
  QVERIFY2(shape.match(caption).hasMatch(), qPrintable(caption));
  QCOMPARE(caption, QString::fromStdString("Temps : " + t.Form.StopWatch()->GetValueAsMilliseconds()));
  // The process keeps reading and writing numbers in "C".
  QCOMPARE(QString::fromLatin1(std::localeconv()->decimal_point), QStringLiteral("."));
}

// The bar's position follows every row, but repainting it is no part of the measured time: no
// repaint at all while the rows run (unless a frame's time has passed), and the caption's time is
// that of the computation itself.
void TMainFormTest::CaptionTimesTheComputationNotTheBar() {
  TestForm t;
  QVERIFY(t.Show());
  t.Form.OpenPicture(SamplePath("heightmap.bmp"));
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
  const TKQCustomBitmap& source = *t.Form.SourceBitmap();
  QCOMPARE(source.Width(), 512);
  QCOMPARE(source.Height(), 512);

  auto* bar = t.Find<QProgressBar>("Bar");
  TPaintCounter counter;
  bar->installEventFilter(&counter);
  QElapsedTimer sinceClick;
  int paintsAtFirstRow = -1, paintsAtLastRow = -1, rowsSeen = 0;
  qint64 msAtLastRow = 0;
  QObject::connect(bar, &QProgressBar::valueChanged, [&](int row) {
    if (row == 0) return;
    ++rowsSeen;
    if (row == 1) paintsAtFirstRow = counter.Paints;
    if (row == 511) {
      paintsAtLastRow = counter.Paints;
      msAtLastRow = sinceClick.elapsed();
    }
  });

  TKQCustomBitmap direct(512, 512);
  double captionMs = 1e300, libraryMs = 1e300;
  for (int run = 0; run < 7; ++run) {
    QElapsedTimer e;
    e.start();
    CastLightRays(source, direct, 127, 45.0f, 400.0f, 40.0f, TKQColor::Create(79, 79, 79), false, nullptr);
    libraryMs = std::min(libraryMs, e.nsecsElapsed() / 1e6);

    rowsSeen = 0;
    sinceClick.start();
    t.Button("btnGenerate")->click();
    QCOMPARE(rowsSeen, 511);
    QVERIFY(paintsAtFirstRow >= 0 && paintsAtLastRow >= paintsAtFirstRow);
    QVERIFY2(paintsAtLastRow - paintsAtFirstRow <= msAtLastRow / 16,
             qPrintable(QString("%1 repaints in %2 ms").arg(paintsAtLastRow - paintsAtFirstRow).arg(msAtLastRow)));
    const double ms = CaptionMilliseconds(t.Form.windowTitle());
    QVERIFY2(ms >= 0, qPrintable(t.Form.windowTitle()));
    captionMs = std::min(captionMs, ms);
  }
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), direct));
  QVERIFY2(captionMs < 20 * libraryMs,
           qPrintable(QString("caption %1 ms, library %2 ms").arg(captionMs).arg(libraryMs)));

  // Once the event loop runs, the bar shows its final state.
  const int paintsAfter = counter.Paints;
  QTRY_VERIFY(counter.Paints > paintsAfter);
  QCOMPARE(bar->value(), 0);
  QVERIFY(bar->updatesEnabled());
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

void TMainFormTest::BlurFollowsTheCheckBox() {
  TestForm t;
  QVERIFY(t.Show());
  FillRelief(*t.Form.SourceBitmap());
  t.Button("btnGenerate")->click();
  TKQBitmap plain(1, 1);
  plain.Assign(*t.Form.ResultBitmap());

  // 2.5 rounds to 2 (ties to even); 3.5 to 4.
  for (const auto& [factor, radius] : {std::pair{2.5, 2}, std::pair{3.5, 4}, std::pair{1.0, 1}}) {
    t.Find<QCheckBox>("chkBlur")->setChecked(true);
    t.Find<QDoubleSpinBox>("spinBlurFactor")->setValue(factor);
    t.Button("btnGenerate")->click();
    TKQBitmap expected(1, 1);
    expected.Assign(plain);
    expected.BlurFilter().BoxBlur(radius);
    QVERIFY(!SamePixels(expected, plain));
    QVERIFY(SamePixels(*t.Form.ResultBitmap(), expected));
  }
  t.Find<QCheckBox>("chkBlur")->setChecked(false);
  t.Button("btnGenerate")->click();
  QVERIFY(SamePixels(*t.Form.ResultBitmap(), plain));
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

void TMainFormTest::SaveWritesABmpThatLoadsBack() {
  TestForm t;
  QVERIFY(t.Show());
  FillRelief(*t.Form.SourceBitmap());
  t.Button("btnGenerate")->click();
  const TKQBitmap& result = *t.Form.ResultBitmap();
  QTemporaryDir dir;
  for (const char* name : {"lightmap.bmp", "lightmap.png", "lightmap"}) {
    const QString path = dir.path() + '/' + name;
    t.SaveAnswer = path.toStdString();
    t.Button("btnSaveImg")->click();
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

void TMainFormTest::CancelledDialogsDoNothing() {
  TestForm t;
  QVERIFY(t.Show());
  FillRelief(*t.Form.SourceBitmap());
  TKQCustomBitmap before(1, 1);
  CopyPixels(*t.Form.SourceBitmap(), before);
  const QString title = t.Form.windowTitle();

  t.Button("btnOpenImg")->click();
  QCOMPARE(t.OpenFilters.size(), size_t(1));
  QVERIFY(t.OpenFilters[0].contains("*.bmp"));
  QVERIFY(SamePixels(*t.Form.SourceBitmap(), before));
  QVERIFY(t.Form.SourceFileName().empty());

  TKQCustomBitmap result(1, 1);
  CopyPixels(*t.Form.ResultBitmap(), result);
  t.Button("btnSaveImg")->click();
  QCOMPARE(t.SaveCalls.size(), size_t(1));
  QCOMPARE(t.SaveCalls[0].Proposed, std::string("lightmap.bmp"));
  QCOMPARE(t.SaveCalls[0].Filter, QStringLiteral("Windows Bitmaps (*.bmp)"));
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
  t.Button("btnOpenImg")->click();
  QCOMPARE(t.Messages, std::vector<std::string>{"Échec du dialogue"});
  t.Form.OpenPictureDialog = [](const QString&) -> std::optional<std::string> { throw std::runtime_error("other"); };
  t.Button("btnOpenImg")->click();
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
  t.Button("btnOpenImg")->click();
  QCOMPARE(t.Messages.size(), size_t(1));
  QVERIFY(!t.Messages[0].empty());
  QCOMPARE(t.Form.SourceBitmap()->Width(), 256);
  QCOMPARE(t.Form.ResultBitmap()->Width(), 256);
  QVERIFY(t.Form.SourceFileName().empty());

  // Still usable: a generation runs and reports nothing.
  t.Messages.clear();
  t.Button("btnGenerate")->click();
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
  t.Button("btnOpenImg")->click();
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
  QTest::keyClick(&t.Form, Qt::Key_S, Qt::ControlModifier);
  QCOMPARE(t.SaveCalls.size(), size_t(1));
  QTest::keyClick(&t.Form, Qt::Key_G, Qt::ControlModifier);
  QCOMPARE(t.Find<QProgressBar>("Bar")->maximum(), 255);
  QVERIFY2(t.Messages.empty(), qPrintable(MessagesText(t.Messages)));
}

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
}

int RunMainFormTests(int argc, char** argv) {
  TMainFormTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "uMainForm_test.moc"
