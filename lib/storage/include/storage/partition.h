// Partition table queries through the partition lister "/sbin/sfdisk".
#ifndef TARQ_STORAGE_PARTITION_H
#define TARQ_STORAGE_PARTITION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Runs "/sbin/sfdisk -l -uS -N<partNo> /dev/<disk>" (disk with or without
 * "/dev/") and reads its first line "<device> <start> <end> <size> <type>".
 * Returns the partition's size in 512-byte sectors and fills *start and
 * *type when given; negative on any failure.
 */
int64_t RCPartitionConfigs(const char *disk, int partNo, uint64_t *start, unsigned *type);

#ifdef __cplusplus
}
#endif

#endif
