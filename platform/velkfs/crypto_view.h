// The crypto view of a container (internal to platform/velkfs): see crypto_view.cc.
#pragma once

// Serves the view of device at host_dir: reports 0 or the error through ready(ctx, err) once
// the mount exists or has failed, then answers requests until the directory is unmounted.
int velkfs_serve_crypto_view(const char* device, const char* host_dir, void (*ready)(void*, int),
                             void* ctx);
