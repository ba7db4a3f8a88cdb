#pragma once
// The French texts of the image readers. They are resource strings: each has a key
// ("kqimagestrconsts.rsbadsignature") and a current value that starts as the default below and
// that a localisation layer may replace with SetResourceString.
#include <cstddef>
#include <string>
#include <string_view>

// name, default text (trailing spaces are part of some texts)
#define KQ_IMAGE_RESOURCE_STRINGS(X)                                                                          \
  X(rscompressionmethodinvalid, "Méthode de compression invalide")                                           \
  X(rsbitmapbitperpixelnotsupported, "Bit par pixel : %d non supporté")                                      \
  X(rsbadimagesize, "Dimension de l'image Invalides : %dx%d")                                                \
  X(rstoomanycolorinpalette, "Trop de couleur dans la palette %d > %d")                                      \
  X(rsbadsignature, "Signature invalide : %s")                                                               \
  X(rsemptycolormap, "Erreur aucune palette de couleur disponible pour cette image !")                       \
  X(rsemptyimage, "L'Image est vide")                                                                        \
  X(rsunknownversion, "Version inconnue")                                                                    \
  X(rsbitmapbadpaletteindex, "Index de palette de couleur invalide : %d ")                                   \
  X(rsinvalidtagxpmext, "Mauvaise définition du Tag XPMEXT")                                                 \
  X(rsinvalidheadersize, "Taille de l'en-tête invalide = %d")                                                \
  X(rspngcompressionnotsupported, "Compression PNG non supportée")                                           \
  X(rshuffman1dcompressionnotsupported, "Compression HUFFMAN 1D non supportée")                              \
  X(rsjpgcompressionnotsupported, "Compression JPEG non supportée")                                          \
  X(rsbmprle8bitinvalidinputbuffersize, "Fin prématurée des données compressées au format RLE 8 bits")        \
  X(rsbmprle8bitdatacorrupted, "Données compressées au format RLE 8 bits corrompues.")                       \
  X(rsbmprle4bitinvalidinputbuffersize, "Fin prématurée des données compressées au format RLE 4 bits")        \
  X(rsbmprle4bitdatacorrupted, "Données compressées au format RLE 4 bits corrompues.")                       \
  X(rsbmpbadheaderpalcount,                                                                                   \
    "Nombre de couleur dans la palette définis dans l'en-tête invalide %d au lieu de %d")                     \
  X(rsscreenbadcolorsize, "Nombre de couleur dans la palette globale invalide.")                             \
  X(rsimagebadcolorsize, "Nombre de couleur dans la palette locale invalide.")                               \
  X(rsgifbufferoverflow, "Image #%d : Le décodeur s'est arrêté pour empêcher un débordement de tampon")       \
  X(rsgifinvalidoutputbuffersize, "Image #%d : La taille du tampon de sortie est invalide ( Taille <= 0)")    \
  X(rsgifinvalidinputbuffersize, "Image #%d : La taille du tampon d'entrée est invalide ( Taille <= 0)")     \
  X(rsgifinvalidbuffersize,                                                                                   \
    "Image #%d : La taille du tampon d'entrée et de sortie sont invalides ( Taille <= 0)")                    \
  X(rslzwinternalerroroutputbufferoverflow,                                                                   \
    "Dépassement du buffer de sortie dans le décodeur GIF LZW. Signaler ce bug. C'est un bug sérieux !")      \
  X(rslzwinternalerrorinputbufferoverflow,                                                                    \
    "Dépassement du buffer d'entrée dans le décodeur GIF LZW. Signaler ce bug. C'est un bug sérieux !")       \
  X(rslzwinvalidinput, "Image #%d : Le décodeur a rencontré une entrée invalide (données corrompues)")        \
  X(rslzwoutputbuffertoosmall,                                                                                \
    "Image #%d : Le décodeur n'a pas pu décoder toutes les données car le tampon de sortie est trop petit")   \
  X(rsloadingpalette, "Chargement de la palette de couleurs")                                                \
  X(rsloadingbitmapdata, "Chargement des données")                                                           \
  X(rsdecompressframedata, "Décompression des données de l'image #%d")

namespace kqimagestrconsts {

// The current value of each text: kqimagestrconsts::rsbadsignature() and so on.
#define KQ_DECLARE_RESOURCE_STRING(name, text) const std::string& name();
KQ_IMAGE_RESOURCE_STRINGS(KQ_DECLARE_RESOURCE_STRING)
#undef KQ_DECLARE_RESOURCE_STRING

// The table in declaration order, for a localisation layer.
size_t ResourceStringCount();
// "kqimagestrconsts.rs...", the current and the default value of entry `index` (< count).
const std::string& ResourceStringKey(size_t index);
const std::string& ResourceStringValue(size_t index);
const std::string& ResourceStringDefault(size_t index);
// Replaces the current value of the text with that key; false when no text has it.
bool SetResourceString(std::string_view key, std::string value);
// Every text back to its default.
void ResetResourceStrings();

} // namespace kqimagestrconsts
