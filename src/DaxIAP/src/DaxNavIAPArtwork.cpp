// The iAP navigator's artwork: the metapool's image, delivered to the
// output as a still on the video stream beside the audio. Navigator thread.

#include <new>

#include "DaxImage.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxNavIAP.h"
#include "IDaxBlob.h"

namespace {
const DaxLogEx::Description kNavIAPArtworkLogDescription = {"Velmora/iAP/nav", "DaxNavIAPArtwork", 0};
const DaxLogEx::Logger s_navIAPArtworkLog(kNavIAPArtworkLogDescription);

// The output's stream state of a still that cannot be presented.
const uint32_t kNavIAPImageStream = 0x200u;
const uint32_t kNavIAPImageMissing = 6;
// Flags of the still's sample.
const uint32_t kNavIAPImageFlags = 0xb3u;
}  // namespace

VelmoraError DaxNavIAP::AnalyseImage(const uint8_t* bytes, size_t size, VelmoraMediaType* type) {
  if (!type) return DAXERR_INVALID_ARG;
  // The bytes are only lent to the file for the header's read.
  DaxFileMemory file(bytes, size);
  VelmoraError err = DAXERR_WRONG_SOURCE;
  if (DaxDetectJPG(bytes, size))
    err = DaxAnalyseJPEG(&file, type);
  else if (DaxDetectPNG(bytes, size))
    err = DaxAnalysePNG(&file, type);
  file.GiveBack();
  return err;
}

VelmoraError DaxNavIAP::DeliverImage(DaxNavByteBuffer* image) {
  VelmoraMediaType type;
  MediaTypeInit(&type);
  VelmoraError err = AnalyseImage(image->data(), image->size(), &type);
  if (err) {
    DAXLOG(s_navIAPArtworkLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->DeliverImage: no image of a known format: %e", this,
           err);
    return err;
  }
  DaxNavLiveSample* sample = DaxNavLiveSample::Make();
  if (!sample) return DAXERR_OUT_OF_MEMORY;
  size_t size = image->size();
  sample->payload().Adopt(image->Detach(), size);
  sample->media_type = type;
  sample->flags = kNavIAPImageFlags;
  sample->stream = NAV_MIN_VIDEO;
  sample->pts = m_output ? m_output->GetCurrentTime() : 0;
  sample->duration = 0;
  err = m_output ? m_output->Deliver(sample) : DAX_OK;
  sample->Release();
  return err;
}

void DaxNavIAP::ThreadReadImage() {
  IDaxBlob* blob = nullptr;
  VelmoraError err = DAXERR_NOT_FOUND;
  if (m_pool) {
    m_pool->Lock();
    err = m_pool->GetData(DAXMETANAME_IMAGE, 0, 0, &blob);
    m_pool->Unlock();
  }
  if (!err && blob) {
    DaxNavByteBuffer image(1);
    err = image.Append(blob->GetData(), blob->GetSize());
    blob->Release();
    if (!err) err = DeliverImage(&image);
  } else if (!err) {
    err = DAXERR_NOT_FOUND;
  }
  if (!err) return;
  DAXLOG(s_navIAPArtworkLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadReadImage: no artwork: %e", this, err);
  if (m_output) m_output->SetStreamState(kNavIAPImageStream, kNavIAPImageMissing);
}
