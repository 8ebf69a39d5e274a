/*
 * Loads one DICOM file and sends it to an archive over an association of its own, turning each way
 * this can end into an outcome and a sentence. dicom_store_file reads the file before it touches
 * the network, then negotiates, sends one C-STORE request and waits for its status. The
 * `association` object holds what DCMTK has handed out so far, and its destructor gives that back
 * at whichever return is taken. A failure of the connection keeps the result's default outcome,
 * unreachable; an answer that turns the file away makes it refused.
 */
#include "sinks/dicom/dicom_store.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/oflog/oflog.h>

namespace {

// Pads to four digits, so 0x0110 reads "0110"; the digits and the terminator fit in the buffer.
std::string hex4(uint16_t status) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", status);
  return text;
}

// An association's pieces, released in the right order on every way out.
struct association {
  T_ASC_Network* net = nullptr;
  T_ASC_Parameters* params = nullptr;  // owned by `assoc` once it was requested
  T_ASC_Association* assoc = nullptr;
  bool established = false;
  // Release speaks to the peer, so it comes before the association is destroyed, and the network
  // goes last because the association uses it. Destroying the association frees its parameters
  // too; the else keeps them from being freed twice.
  ~association() {
    if (established) ASC_releaseAssociation(assoc);
    if (assoc != nullptr) ASC_destroyAssociation(&assoc);
    else if (params != nullptr) ASC_destroyAssociationParameters(&params);
    if (net != nullptr) ASC_dropNetwork(&net);
  }
};

std::string reject_text(const T_ASC_RejectParameters& r, const pacs_address& pacs, const std::string& calling_ae) {
  std::string why;
  switch (r.reason) {
    case ASC_REASON_SU_CALLINGAETITLENOTRECOGNIZED:
      why = "it does not accept our calling AE title \"" + calling_ae + "\" (--calling-ae sets the one it knows)";
      break;
    case ASC_REASON_SU_CALLEDAETITLENOTRECOGNIZED:
      why = "its AE title is not \"" + pacs.called_ae + "\" (the name before the @)";
      break;
    case ASC_REASON_SU_APPCONTEXTNAMENOTSUPPORTED: why = "it does not speak the DICOM application context"; break;
    case ASC_REASON_SP_ACSE_PROTOCOLVERSIONNOTSUPPORTED: why = "it does not speak our protocol version"; break;
    case ASC_REASON_SP_PRES_TEMPORARYCONGESTION: why = "it is congested"; break;
    case ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED: why = "it serves as many associations as it can"; break;
    default: why = "it gave no reason"; break;
  }
  // A transient rejection may pass by itself, which the reader should know before changing any
  // setting.
  return why + (r.result == ASC_RESULT_REJECTEDTRANSIENT ? ", for now" : "");
}

// The reason of a condition from the connection, without DCMTK's module prefix.
std::string network_reason(const OFCondition& c) {
  std::string text = c.text();
  constexpr char unknown_host[] = "Attempt to connect to unknown host: ";
  if (text.rfind(unknown_host, 0) == 0) return "the name " + text.substr(std::strlen(unknown_host)) + " does not resolve";
  // The prefixes are tried in this order, each on what the one before left, so a text that carries
  // both loses both.
  for (const char* prefix : {"TCP Initialization Error: ", "DUL "})
    if (text.rfind(prefix, 0) == 0) text = text.substr(std::strlen(prefix));
  return text;
}

}  // namespace

void dicom_quiet_logs() {
  // The log configuration belongs to the whole process; the flag makes repeated calls, also from
  // several threads, set it once.
  static std::once_flag once;
  std::call_once(once, [] { OFLog::configure(OFLogger::OFF_LOG_LEVEL); });
}

std::string store_status_text(uint16_t s) {
  // Exact codes come first, then families whose low bits are the archive's own detail: 0xA701 &
  // 0xFF00 is 0xA700, and 0xC123 & 0xF000 is 0xC000. The switch takes the remaining single codes.
  if (s == STATUS_Success) return "success";
  if (s == 0xB000) return "a warning: it coerced some attributes";
  if (s == 0xB006) return "a warning: it discarded some elements";
  if (s == 0xB007) return "a warning: the data set does not match the SOP class";
  if ((s & 0xFF00) == 0xA700) return "out of resources (is its storage full?)";
  if ((s & 0xFF00) == 0xA900) return "the data set does not match the SOP class";
  if ((s & 0xF000) == 0xC000) return "it cannot understand the data set";
  switch (s) {
    case 0x0110: return "a processing failure";
    case 0x0111: return "it holds this instance already";
    case 0x0117: return "it takes the instance for an invalid one";
    case 0x0122: return "it does not store Ultrasound Multi-frame Images";
    case 0x0124: return "not authorized";
    case 0x0211: return "it does not know the operation";
    case 0x0212: return "a mistyped argument";
    case 0x0213: return "a resource limitation";
    case 0xFE00: return "cancelled";
    default: return std::string("a status this tool does not know (DCMTK calls it ") + DU_cstoreStatusString(s) + ")";
  }
}

// The command repeats --calling-ae only when it differs from the default, so that it can be pasted
// as it stands.
std::string store_failure_text(const store_result& r, const std::string& dir, const pacs_options& o) {
  return r.message + "; the recording in " + dir + " is kept as it was. To try again: probe_client store " + dir +
         " --pacs " + o.pacs + (o.calling_ae == dicom_default_calling_ae ? "" : " --calling-ae " + o.calling_ae);
}

store_result dicom_store_file(const std::string& path, const pacs_address& pacs, const std::string& calling_ae) {
  dicom_quiet_logs();
  store_result out;
  const std::string where = pacs_text(pacs);

  DcmFileFormat file;
  if (const OFCondition read = file.loadFile(path.c_str()); read.bad()) {
    out.outcome = store_outcome::unreadable;
    out.message = "cannot read " + path + ": " + read.text();
    return out;
  }
  DcmDataset* ds = file.getDataset();
  // An element that is absent leaves its string empty. The two UIDs are required, as the request
  // must name them; the number of frames serves the message alone.
  OFString sop_class, sop_instance, frames;
  ds->findAndGetOFString(DCM_SOPClassUID, sop_class);
  ds->findAndGetOFString(DCM_SOPInstanceUID, sop_instance);
  ds->findAndGetOFString(DCM_NumberOfFrames, frames);
  if (sop_class.empty() || sop_instance.empty()) {
    out.outcome = store_outcome::unreadable;
    out.message = path + " names no SOP class or instance";
    return out;
  }

  association a;
  // A global setting of DCMTK, which holds for later connections of the process too.
  dcmConnectionTimeout.set(store_connect_timeout_s);
  // A requestor listens on no port, hence 0. Each following step runs only while c is good, so the
  // first failure is the one reported.
  OFCondition c = ASC_initializeNetwork(NET_REQUESTOR, 0, store_acse_timeout_s, &a.net);
  if (c.good()) c = ASC_createAssociationParameters(&a.params, ASC_DEFAULTMAXPDU);
  if (c.good()) c = ASC_setAPTitles(a.params, calling_ae.c_str(), pacs.called_ae.c_str(), nullptr);
  const std::string peer = pacs.host + ":" + std::to_string(pacs.port);
  if (c.good()) c = ASC_setPresentationAddresses(a.params, OFStandard::getHostName().c_str(), peer.c_str());
  // The file's own transfer syntax first; the default one every archive takes after it.
  const char* syntaxes[] = {UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax};
  // Presentation context IDs are odd numbers; 1 is enough for the single SOP class proposed.
  if (c.good()) c = ASC_addPresentationContext(a.params, 1, sop_class.c_str(), syntaxes, 2);
  if (c.bad()) {
    out.message = "cannot set up the association to " + where + ": " + c.text();
    return out;
  }
  // From here a.assoc owns the parameters, yet a.params can still be read for the rejection below,
  // since nothing is freed before the destructor runs.
  c = ASC_requestAssociation(a.net, a.params, &a.assoc);
  if (c == DUL_ASSOCIATIONREJECTED) {
    T_ASC_RejectParameters rejection{};
    ASC_getRejectParameters(a.params, &rejection);
    out.outcome = store_outcome::refused;
    out.message = where + " refused the association: " + reject_text(rejection, pacs, calling_ae);
    return out;
  }
  if (c.bad()) {
    out.message = "cannot reach " + where + ": " + network_reason(c);
    return out;
  }
  // Set before the context check, so that an archive that accepted the association but not the
  // image class still gets a proper release.
  a.established = true;
  // 0 is no valid context ID: it means that the archive accepted neither syntax for this class.
  const T_ASC_PresentationContextID context = ASC_findAcceptedPresentationContextID(a.assoc, sop_class.c_str());
  if (context == 0) {
    out.outcome = store_outcome::refused;
    out.message = where + " does not take Ultrasound Multi-frame Images (it accepted no presentation context for them)";
    return out;
  }

  T_DIMSE_C_StoreRQ request{};
  T_DIMSE_C_StoreRSP response{};
  request.MessageID = a.assoc->nextMsgID++;
  OFStandard::strlcpy(request.AffectedSOPClassUID, sop_class.c_str(), sizeof request.AffectedSOPClassUID);
  OFStandard::strlcpy(request.AffectedSOPInstanceUID, sop_instance.c_str(), sizeof request.AffectedSOPInstanceUID);
  request.DataSetType = DIMSE_DATASET_PRESENT;
  request.Priority = DIMSE_PRIORITY_MEDIUM;
  DcmDataset* detail = nullptr;
  // The data set goes from memory, so no file name is passed. The timeout counts only in
  // non-blocking mode; in blocking mode the wait for an answer would have no limit.
  c = DIMSE_storeUser(a.assoc, context, &request, nullptr, ds, nullptr, nullptr, DIMSE_NONBLOCKING,
                      store_dimse_timeout_s, &response, &detail);
  // The status detail is ours to free; it stays null when the archive sent none.
  delete detail;
  if (c.bad()) {
    // The association is of no use after a failed exchange: abort it rather than release it.
    a.established = false;
    ASC_abortAssociation(a.assoc);
    out.message = "the store to " + where + " broke off: " +
                  (c == DIMSE_NODATAAVAILABLE ? "no answer came within " + std::to_string(store_dimse_timeout_s) + " s"
                                              : network_reason(c));
    return out;
  }
  out.status = response.DimseStatus;
  // Statuses of the form 0xBxxx are warnings given with the instance kept: 0xB007 & 0xF000 is
  // 0xB000, which counts as stored.
  const bool stored = response.DimseStatus == STATUS_Success || (response.DimseStatus & 0xF000) == 0xB000;
  out.outcome = stored ? store_outcome::stored : store_outcome::refused;
  const std::string frame_text = frames.empty() ? "" : " (" + std::string(frames.c_str()) + (frames == "1" ? " frame" : " frames") + ")";
  if (response.DimseStatus == STATUS_Success)
    out.message = "stored " + path + frame_text + " in " + where;
  else if (stored)
    out.message = "stored " + path + frame_text + " in " + where + ": status " + hex4(out.status) + ", " +
                  store_status_text(out.status);
  else
    out.message =
        where + " refused to store " + path + ": status " + hex4(out.status) + ", " + store_status_text(out.status);
  return out;
}
