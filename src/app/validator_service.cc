/*
 * Checks a signed change of one validator's voting power and carries it from transaction to
 * consensus engine. Valid tests creator, signature, sequence number, key and the resulting set
 * against a validatorView, which lays the block's staged writes over the committed store, so a
 * second change in a block is judged against the first. DeliveryTx then stages the record through
 * updateValidator, stages the sequence number and queues the change. EndBlockValidatorUpdates
 * reduces that queue to what the engine receives. DeliveryTx repeats neither the signature,
 * sequence nor power checks, so it may run only after Valid succeeded.
 */
#include "app/validator_service.h"

#include <sodium.h>

#include <charconv>
#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "app/app.h"
#include "app/validator_sign.h"
#include "base/base64.h"
#include "base/gotext.h"
#include "json/decode.h"
#include "kvstore/kvstore.h"
#include "log/log.h"

namespace norvask::app {
namespace {

namespace pb = abci::pb;

constexpr size_t kEd25519KeySize = 32;

// The pointer carries no length and lives only as long as the viewed text, so callers pass or
// check the size themselves.
const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The key reader: the bytes of an Ed25519 public key.
Result<std::string> ed25519Key(const tendermint::crypto::PublicKey& pk) {
  if (!pk.has_ed25519()) return Fail("public key is not an Ed25519 key");
  if (pk.ed25519().size() != kEd25519KeySize) {
    return Fail(fmt::format("invalid Ed25519 public key size: got {}, expected {}",
                            pk.ed25519().size(), kEd25519KeySize));
  }
  return pk.ed25519();
}

// Checks neither key nor power. Both callers later pass the result through ed25519Key, which
// refuses a key of the wrong length.
pb::ValidatorUpdate makeUpdate(std::string key, int64_t power) {
  pb::ValidatorUpdate nv;
  nv.mutable_pub_key()->set_ed25519(std::move(key));
  nv.set_power(power);
  return nv;
}

// The validator records and the sequence number as a transaction sees them: the committed store,
// overlaid with the writes that earlier changes of the block staged when `staged` is given.
class validatorView {
 public:
  validatorView(const kvstore::DB& db, const blockBuffer* staged) : db_(db), staged_(staged) {}

  // 0 before the first change.
  Result<int64_t> highestSeq() const {
    // A staged number wins over the stored one. With 4 in the store and 5 staged by an earlier
    // change of the block, the answer is 5, so a second change numbered 5 is refused.
    if (staged_ != nullptr) {
      if (auto seq = staged_->StagedValidatorSeq()) return *seq;
    }
    auto value = db_.Get(kValidatorSeqKey);
    if (!value) return std::unexpected(value.error());
    if (!value->has_value()) return 0;
    const std::string& text = **value;
    int64_t seq = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
    // from_chars stops at the first character that is no digit, so the end must be compared too:
    // "12x" would otherwise read as 12. Empty text fails through ec.
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Fail(fmt::format("stored validator sequence number does not decode: {}",
                              GoQuote(text)));
    }
    return seq;
  }

  // A staged entry without a value is a removal: the answer is then false even though the
  // committed store still holds the record.
  Result<bool> hasRecord(const std::string& key) const {
    if (staged_ != nullptr) {
      auto records = staged_->StagedValidatorRecords();
      if (auto it = records.find(key); it != records.end()) return it->second.has_value();
    }
    return db_.Has(key);
  }

  // The power of every recorded validator, by store key.
  Result<std::map<std::string, int64_t>> powers() const {
    std::map<std::string, int64_t> out;
    // The callbacks can only return a bool, so a decoding error leaves them through this variable
    // and is turned into the result after both passes.
    std::optional<Error> bad;
    auto add = [&](std::string_view key, std::string_view value) {
      auto nv = DecodeValidatorRecord(value);
      if (!nv) {
        bad = Error(fmt::format("validator record {} does not decode: {}",
                                GoQuote(Base64Std(key.substr(kValidatorKeyPrefix.size()))),
                                nv.error().Message()));
        return false;
      }
      // Assignment, not insertion: a staged record has to replace the committed power of the same
      // key.
      out[std::string(key)] = nv->power();
      return true;
    };
    Status s = db_.Iterate(kValidatorKeyPrefix, [&](std::string_view key, std::string_view value) {
      if (!key.starts_with(kValidatorKeyPrefix)) return false;
      return add(key, value);
    });
    if (!s) return std::unexpected(s.error());
    if (staged_ != nullptr) {
      for (const auto& [key, value] : staged_->StagedValidatorRecords()) {
        // A removal staged in this block takes the key out. Committed powers A=10 and B=5 with A
        // removed and B staged at 7 give just B=7.
        if (!value) {
          out.erase(key);
        } else if (!add(key, *value)) {
          break;
        }
      }
    }
    // One undecodable record fails the whole call. Skipping it would make the total too small and
    // the count of validators wrong in checkPower.
    if (bad) return std::unexpected(*bad);
    return out;
  }

 private:
  const kvstore::DB& db_;
  const blockBuffer* staged_;
};

// Refuses what would make the consensus engine halt on the block's updates: a negative power, a
// power or total above its bound, or a set left without validators.
Status checkPower(const validatorView& view, const std::string& key, int64_t power,
                  std::string_view pubKey) {
  if (power < 0) {
    return Fail(fmt::format("validator power {} refused: a voting power cannot be negative",
                            power));
  }
  if (power > kMaxTotalVotingPower) {
    return Fail(fmt::format("validator power {} refused: above the largest voting power {}", power,
                            kMaxTotalVotingPower));
  }
  auto powers = view.powers();
  if (!powers) return std::unexpected(powers.error());
  const auto current = powers->find(key);
  // A removal can only lower the total, so the bound needs no test. It is refused when the key is
  // the sole recorded one; removing an unrecorded key passes here and becomes a change without
  // effect in DeliveryTx.
  if (power == 0) {
    if (current != powers->end() && powers->size() == 1) {
      return Fail(fmt::format(
          "removal of validator {} refused: it is the last recorded validator", pubKey));
    }
    return {};
  }
  // Stored powers come from checked changes and genesis, but a wide sum costs nothing.
  __int128 total = power;
  // The key's old power is left out because the new one replaces it. With A=10 and B=5, raising A
  // to 20 gives a total of 25, not 35.
  for (const auto& [k, p] : *powers) {
    if (k != key) total += p;
  }
  if (total > kMaxTotalVotingPower) {
    return Fail(fmt::format(
        "validator power {} refused: the validators' total voting power would exceed {}", power,
        kMaxTotalVotingPower));
  }
  return {};
}

}  // namespace

Result<ValidatorAdmin> NewValidatorAdmin(std::string_view pubKeyBase64) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return Fail("libsodium could not be initialised");
  auto key = DecodeBase64Std(pubKeyBase64);
  if (!key) return std::unexpected(key.error());
  if (key->size() != kEd25519KeySize) {
    return Fail(fmt::format("invalid Ed25519 public key size: got {}, expected {}", key->size(),
                            kEd25519KeySize));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytesOf(*key), key->size());
  // The key is moved out only now, after it was hashed. The address takes 20 of the digest's 32
  // bytes.
  return ValidatorAdmin{
      .PubKey = std::move(*key),
      .Address = UpperHex(std::string_view(reinterpret_cast<const char*>(digest), 20)),
  };
}

Status ValidatorService::DecodeBody(std::string_view body, const json::Element* parsed) {
  auto r = json::DecodeObject(body, parsed, "app.ValidatorService",
                              {json::FieldRef::String("Creator", &Creator),
                               json::FieldRef::String("validator_pub_key", &ValidatorPubKey),
                               json::FieldRef::Int64("validator_power", &ValidatorPower),
                               json::FieldRef::Int64("seq", &SequenceID),
                               json::FieldRef::Bytes("signature", &Signature)});
  if (!r) return std::unexpected(r.error());
  // A body of null is refused here because the untouched fields would describe a change with power
  // 0, which means a removal.
  if (!*r) return Fail("json: transaction body is null");
  return {};
}

// The signature covers the key text as received, the power and the sequence number, but not
// Creator. Decoding and re-encoding the key text first could change the signed bytes.
std::string ValidatorService::getBytesForSign() const {
  return validatorSignContent(ValidatorPubKey, ValidatorPower, SequenceID);
}

Status ValidatorService::Valid(App& app) {
  const ValidatorAdmin* admin = app.ValidatorAdministrator();
  // Without a configured administrator every validator change is refused, with the same message as
  // a wrong creator.
  if (admin == nullptr || Creator != admin->Address) {
    return Fail("creator and pubkey address mismatch");
  }
  const std::string content = getBytesForSign();
  // The length has to be tested first: crypto_sign_verify_detached takes no signature length and
  // reads crypto_sign_BYTES bytes. The store is read only after the signature holds.
  if (Signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(bytesOf(Signature), bytesOf(content), content.size(),
                                  bytesOf(admin->PubKey)) != 0) {
    return Fail("bad signature");
  }
  const validatorView view(app.DB(), app.BlockInDelivery());
  auto last = view.highestSeq();
  if (!last) return std::unexpected(last.error());
  // Numbers must rise but may skip. After 7, another 7 is refused and 9 is accepted, after which 8
  // is refused as well. This keeps a signed change from being applied twice.
  if (SequenceID <= *last) {
    return Fail(fmt::format("validator change seq {} refused: not greater than the last applied {}",
                            SequenceID, *last));
  }
  auto key = DecodeBase64Std(ValidatorPubKey);
  if (!key) return std::unexpected(key.error());
  // Built only to run the key through the same reader that updateValidator uses, so a key of the
  // wrong size is refused here and not during delivery.
  const pb::ValidatorUpdate nv = makeUpdate(*key, ValidatorPower);
  if (auto k = ed25519Key(nv.pub_key()); !k) {
    return Fail("can't decode public key: " + k.error().Message());
  }
  return checkPower(view, EncodeKVStoreValidatorKey(*key), ValidatorPower, ValidatorPubKey);
}

Status ValidatorService::DeliveryTx(App& app) {
  auto key = DecodeBase64Std(ValidatorPubKey);
  if (!key) return std::unexpected(key.error());
  pb::ValidatorUpdate nv = makeUpdate(std::move(*key), ValidatorPower);
  auto changed = updateValidator(app, nv, validatorWrites::staged);
  if (!changed) return std::unexpected(changed.error());
  // Staged after updateValidator succeeded, so a change that failed does not use up its number.
  app.BlockBuffer().StageValidatorSeq(SequenceID);
  // The engine refuses the removal of a validator it does not have, halting the chain: a removal
  // that found no record is applied (its sequence number is used up) but not handed on.
  if (!*changed) return {};
  auto item = std::make_shared<ValidatorItem>();
  item->Creator = Creator;
  item->PubKey = ValidatorPubKey;
  item->Power = ValidatorPower;
  // nv is given away last; EndBlockValidatorUpdates reads it from the queued item.
  item->ValidatorUpdate = std::move(nv);
  app.appendEndblockQueue(std::move(item));
  return {};
}

Result<std::string> EncodeValidatorRecord(const pb::ValidatorUpdate& nv) {
  std::string body;
  if (!nv.SerializeToString(&body)) return Fail("protobuf serialisation failed");
  std::string out;
  // Seven bits go into each byte, lowest first, with the high bit set on all but the last. A body
  // of 100 bytes gives n = 200, written as 0xC8 0x01; a body of 38 bytes gives 76, the single byte
  // 0x4C.
  uint64_t n = static_cast<uint64_t>(body.size()) << 1;  // zigzag of a non-negative length
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out + body;
}

Result<pb::ValidatorUpdate> DecodeValidatorRecord(std::string_view value) {
  uint64_t n = 0;
  size_t i = 0;
  for (int shift = 0;; shift += 7) {
    // Testing i first keeps the read inside the value, also for an empty one. The shift bound
    // admits ten bytes (shifts 0 to 63); a larger shift of a 64-bit number would be undefined.
    if (i == value.size() || shift > 63) return Fail("bad length prefix");
    const auto b = static_cast<unsigned char>(value[i++]);
    n |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  // An odd n is the zigzag form of a negative length. The length must match the rest exactly, so
  // both a truncated record and trailing bytes are refused: 0xC8 0x01 reads as 200 and demands 100
  // more bytes.
  if ((n & 1) != 0 || (n >> 1) != value.size() - i) return Fail("length prefix does not match");
  pb::ValidatorUpdate nv;
  if (!nv.ParseFromArray(value.data() + i, static_cast<int>(value.size() - i))) {
    return Fail("not a ValidatorUpdate message");
  }
  return nv;
}

Result<bool> updateValidator(App& app, const pb::ValidatorUpdate& nv, validatorWrites where) {
  log::Infof("apply update validator: {}", nv.ShortDebugString());
  auto pubKey = ed25519Key(nv.pub_key());
  if (!pubKey) {
    return std::unexpected(
        Error::Wrap("can't decode public key: " + pubKey.error().Message(), pubKey.error()));
  }
  std::string key = EncodeKVStoreValidatorKey(*pubKey);
  const bool staged = where == validatorWrites::staged;
  auto storeErr = [](const Error& e) {
    return std::unexpected(Error::Wrap("applyUpdateValidator: " + e.Message(), e));
  };
  if (nv.power() != 0) {
    auto value = EncodeValidatorRecord(nv);
    if (!value) {
      return Fail("applyUpdateValidator: faid to encoding validator: " + value.error().Message());
    }
    if (staged) {
      // A staged write leaves the store untouched; later changes of the block see it through
      // validatorView.
      app.BlockBuffer().StageValidatorRecord(std::move(key), std::move(*value));
    } else if (Status s = app.DB().Set(key, *value); !s) {
      return storeErr(s.error());
    }
    return true;
  }
  // In staged mode the lookup includes the block buffer, so a validator added earlier in the block
  // can be removed again in it. An immediate write looks at the store alone.
  auto exists = validatorView(app.DB(), staged ? &app.BlockBuffer() : nullptr).hasRecord(key);
  if (!exists) return storeErr(exists.error());
  if (!*exists) {
    log::Warnf("applyUpdateValidator: validator not exist: pubkey={}", Base64Std(*pubKey));
    return false;
  }
  if (staged) {
    // An entry with no value stands for a deletion, which validatorView reads as an absent record.
    app.BlockBuffer().StageValidatorRecord(std::move(key), std::nullopt);
  } else if (Status s = app.DB().Delete(key); !s) {
    return storeErr(s.error());
  }
  return true;
}

std::vector<pb::ValidatorUpdate> EndBlockValidatorUpdates(const BufferItems& items,
                                                          const kvstore::DB& db) {
  // Key bytes to the position of the key's last update.
  std::unordered_map<std::string, size_t> last;
  // The pointers refer into the queued items, so items must stay unchanged until the updates are
  // copied into the result.
  std::vector<const pb::ValidatorUpdate*> queued;
  for (const auto& item : items) {
    // Only validator changes are ever queued for EndBlock.
    const auto* v = dynamic_cast<const ValidatorItem*>(item.get());
    if (v == nullptr) continue;
    // A later change of the same key overwrites the position. For changes of A, B, A the map ends
    // as A=2 and B=1, so the second loop drops the first and yields B, then A.
    last[v->ValidatorUpdate.pub_key().SerializeAsString()] = queued.size();
    queued.push_back(&v->ValidatorUpdate);
  }
  std::vector<pb::ValidatorUpdate> out;
  for (size_t i = 0; i < queued.size(); ++i) {
    const pb::ValidatorUpdate& nv = *queued[i];
    if (last[nv.pub_key().SerializeAsString()] != i) continue;
    if (nv.power() == 0) {
      // The store must not hold this block's writes yet. Once they are committed, the record of a
      // removed validator is gone and its removal would be left out by mistake for one the engine
      // never had.
      auto known = db.Has(EncodeKVStoreValidatorKey(nv.pub_key().ed25519()));
      if (!known) {
        // Handed on: the record was there when the change was validated.
        log::Errorf("end block: validator record unreadable: err={}", known.error());
      } else if (!*known) {
        continue;
      }
    }
    out.push_back(nv);
  }
  return out;
}

}  // namespace norvask::app
