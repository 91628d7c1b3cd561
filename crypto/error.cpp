/*
 * Gives each of the six CryptoError kinds its fixed Italian text, returned as a view of a string
 * literal that outlives the error.
 */
#include "crypto/error.hpp"

namespace velmora {

std::string_view CryptoError::display() const {
  switch (kind()) {
    case AeadFailed:
      return "autenticazione AEAD fallita";
    case CommitmentMismatch:
      return "verifica del key-commitment fallita";
    case BadSignature:
      return "firma non valida";
    case KdfFailed:
      return "derivazione chiave (KDF) fallita";
    case BadLength:
      return "lunghezza chiave/nonce/dato non valida";
    case UnsupportedAlgorithm:
      return "algoritmo non supportato";
  }
  // Reached only if the stored byte matches no enumerator.
  impossible_error_kind();
}

}  // namespace velmora
