/*
 * Derives an error's kind from what its payload holds and turns both into the text for the user.
 * The kind is not stored separately, so it cannot disagree with the payload. display switches on
 * that kind and adds the inner error's own text where there is one.
 */
#include "core/records/core_error.hpp"

namespace velmora {

namespace {

template <class T>
std::string payload_text(const T* p) {
  // Null when the error was built from a bare kind; CoreError(Fat) then shows only its prefix,
  // "fat: ".
  return p ? std::string(p->display()) : std::string();
}

}  // namespace

CoreErrorKinds::Kind CoreErrorKinds::kind_of(const CoreErrorPayload& payload) {
  // One overload for each alternative: std::visit does not compile if a new payload type has none.
  struct KindOf {
    // A bare kind stands for itself, even one that normally has a payload, such as StateSerde.
    Kind operator()(Kind own) const { return own; }
    Kind operator()(const FatError&) const { return Fat; }
    Kind operator()(const StorageError&) const { return Storage; }
    Kind operator()(const FormatoError&) const { return Format; }
    Kind operator()(const CryptoError&) const { return Crypto; }
    Kind operator()(const std::string&) const { return StateSerde; }
    Kind operator()(const MissingStagedChunks&) const { return MissingPlacement; }
  };
  return std::visit(KindOf{}, payload);
}

std::string CoreError::display() const {
  switch (kind()) {
    case Fat:
      return "fat: " + payload_text(fat_error());
    case Storage:
      return "storage: " + payload_text(storage_error());
    case MissingPlacement:
      // This kind has two forms: a MissingStagedChunks with count 3 starts its text with "3",
      // while the bare kind gets the general text.
      if (const auto* staged = std::get_if<MissingStagedChunks>(&payload())) {
        return std::to_string(staged->count) +
               " chunk in attesa di caricamento assenti dalla cache locale";
      }
      return "chunk assente dalla placement map";
    case StateSerde:
      return "(de)serializzazione dello stato: " + (serde_text() ? *serde_text() : std::string());
    case Format:
      return "formato dei dati: " + payload_text(formato_error());
    case Crypto:
      return "crypto: " + payload_text(crypto_error());
    case BadPassword:
      return "autenticazione: password errata o record corrotto";
    case NoAccount:
      return "nessun account configurato";
    case AccountExists:
      return "account già esistente";
    case DiskNotFound:
      return "disco non trovato";
    case DiskExists:
      return "disco già esistente";
    case DescriptionTooLong:
      return "descrizione troppo lunga (max " + std::to_string(kMaxDescriptionChars) +
             " caratteri)";
    case NoBackendFactory:
      return "factory dei backend non configurata (disco BYO)";
    case InsufficientBackends:
      return "backend insufficienti per la ridondanza richiesta";
    case TrashEntryNotFound:
      return "voce del cestino non trovata";
    case SnapshotNotFound:
      return "snapshot non trovato";
    case VersionNotFound:
      return "versione del file non trovata";
  }
  // Reached only by a value outside the enum, since each listed kind returns above.
  impossible_error_kind();
}

}  // namespace velmora
