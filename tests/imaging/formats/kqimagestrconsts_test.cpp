/*
 * Checks the table of French image messages against a list typed out by hand: keys, current values
 * and defaults by index, then the accessors, the filling in of placeholders and the replacing of a
 * text by key. The current values are state that outlives a single test, so each test starts with
 * ResetResourceStrings, and the one that replaces a text also resets at its end. That keeps the
 * tests independent of the order they run in.
 */
#include "kqimagestrconsts.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/Format.h"

namespace {

using namespace kqimagestrconsts;

// The texts as the users of the library see them, typed out independently of the table.
const std::vector<std::pair<std::string, std::string>> kExpected = {
    {"rscompressionmethodinvalid", "Méthode de compression invalide"},
    {"rsbitmapbitperpixelnotsupported", "Bit par pixel : %d non supporté"},
    {"rsbadimagesize", "Dimension de l'image Invalides : %dx%d"},
    {"rstoomanycolorinpalette", "Trop de couleur dans la palette %d > %d"},
    {"rsbadsignature", "Signature invalide : %s"},
    {"rsemptycolormap", "Erreur aucune palette de couleur disponible pour cette image !"},
    {"rsemptyimage", "L'Image est vide"},
    {"rsunknownversion", "Version inconnue"},
    {"rsbitmapbadpaletteindex", "Index de palette de couleur invalide : %d "},
    {"rsinvalidtagxpmext", "Mauvaise définition du Tag XPMEXT"},
    {"rsinvalidheadersize", "Taille de l'en-tête invalide = %d"},
    {"rspngcompressionnotsupported", "Compression PNG non supportée"},
    {"rshuffman1dcompressionnotsupported", "Compression HUFFMAN 1D non supportée"},
    {"rsjpgcompressionnotsupported", "Compression JPEG non supportée"},
    {"rsbmprle8bitinvalidinputbuffersize", "Fin prématurée des données compressées au format RLE 8 bits"},
    {"rsbmprle8bitdatacorrupted", "Données compressées au format RLE 8 bits corrompues."},
    {"rsbmprle4bitinvalidinputbuffersize", "Fin prématurée des données compressées au format RLE 4 bits"},
    {"rsbmprle4bitdatacorrupted", "Données compressées au format RLE 4 bits corrompues."},
    {"rsbmpbadheaderpalcount",
     "Nombre de couleur dans la palette définis dans l'en-tête invalide %d au lieu de %d"},
    {"rsscreenbadcolorsize", "Nombre de couleur dans la palette globale invalide."},
    {"rsimagebadcolorsize", "Nombre de couleur dans la palette locale invalide."},
    {"rsgifbufferoverflow", "Image #%d : Le décodeur s'est arrêté pour empêcher un débordement de tampon"},
    {"rsgifinvalidoutputbuffersize", "Image #%d : La taille du tampon de sortie est invalide ( Taille <= 0)"},
    {"rsgifinvalidinputbuffersize", "Image #%d : La taille du tampon d'entrée est invalide ( Taille <= 0)"},
    {"rsgifinvalidbuffersize",
     "Image #%d : La taille du tampon d'entrée et de sortie sont invalides ( Taille <= 0)"},
    {"rslzwinternalerroroutputbufferoverflow",
     "Dépassement du buffer de sortie dans le décodeur GIF LZW. Signaler ce bug. C'est un bug sérieux !"},
    {"rslzwinternalerrorinputbufferoverflow",
     "Dépassement du buffer d'entrée dans le décodeur GIF LZW. Signaler ce bug. C'est un bug sérieux !"},
    {"rslzwinvalidinput", "Image #%d : Le décodeur a rencontré une entrée invalide (données corrompues)"},
    {"rslzwoutputbuffertoosmall",
     "Image #%d : Le décodeur n'a pas pu décoder toutes les données car le tampon de sortie est trop petit"},
    {"rsloadingpalette", "Chargement de la palette de couleurs"},
    {"rsloadingbitmapdata", "Chargement des données"},
    {"rsdecompressframedata", "Décompression des données de l'image #%d"},
};

// Position counts here as well as content: entry i of the table is compared with entry i of
// kExpected, so a text inserted or moved in one place must be moved in the other. The count is
// asserted first because the loop indexes the table by the size of kExpected.
TEST(ImageStrConsts, EveryKeyAndTextInOrder) {
  ResetResourceStrings();
  ASSERT_EQ(ResourceStringCount(), kExpected.size());
  for (size_t i = 0; i < kExpected.size(); ++i) {
    // kExpected holds the bare names; the table's keys carry the unit name and a dot in front.
    EXPECT_EQ(ResourceStringKey(i), "kqimagestrconsts." + kExpected[i].first) << i;
    // After the reset the current value and the default must be the same text, so both are held
    // against the same expectation.
    EXPECT_EQ(ResourceStringValue(i), kExpected[i].second) << kExpected[i].first;
    EXPECT_EQ(ResourceStringDefault(i), kExpected[i].second) << kExpected[i].first;
  }
  // The named accessors are a second way to the same texts.
  EXPECT_EQ(rsbadsignature(), "Signature invalide : %s");
  EXPECT_EQ(rsdecompressframedata(), "Décompression des données de l'image #%d");
}

TEST(ImageStrConsts, PlaceholdersFormatAsPrintf) {
  ResetResourceStrings();
  // The text holds "%dx%d", so 0 and 12 come out as "0x12": two sizes, not a hexadecimal number.
  EXPECT_EQ(Format(rsbadimagesize(), 0, 12), "Dimension de l'image Invalides : 0x12");
  // The space at the end belongs to the text and has to survive formatting.
  EXPECT_EQ(Format(rsbitmapbadpaletteindex(), 200), "Index de palette de couleur invalide : 200 ");
  EXPECT_EQ(Format(rsbadsignature(), std::string("XY")), "Signature invalide : XY");
}

TEST(ImageStrConsts, LocalisationReplacesTheCurrentValueOnly) {
  ResetResourceStrings();
  EXPECT_TRUE(SetResourceString("kqimagestrconsts.rsemptyimage", "The image is empty"));
  EXPECT_EQ(rsemptyimage(), "The image is empty");
  // The lookup wants the full key. A bare name or an unknown one returns false.
  EXPECT_FALSE(SetResourceString("rsemptyimage", "x"));
  EXPECT_FALSE(SetResourceString("kqimagestrconsts.rsnosuchtext", "x"));
  // The reset brings back the French default, which shows that the replacement above left the
  // default alone.
  ResetResourceStrings();
  EXPECT_EQ(rsemptyimage(), "L'Image est vide");
}

} // namespace
