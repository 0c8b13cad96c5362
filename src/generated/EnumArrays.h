#ifndef ORVEX_GENERATED_ENUM_ARRAYS_H
#define ORVEX_GENERATED_ENUM_ARRAYS_H

// The value and name tables of every wire enumeration, in declaration order. The generated
// <stem>_types.cpp files define them; thrift declares none of them, so they are declared
// here (every generated types header includes this file). The bounds are the enumerator
// counts: a definition of another size no longer compiles.

// Common enumerations.
extern int _kFunctionTypeValues[4];
extern const char* _kFunctionTypeNames[4];
extern int _kModelValues[2];
extern const char* _kModelNames[2];
extern int _kTConsensusGroupTypeValues[3];
extern const char* _kTConsensusGroupTypeNames[3];
extern int _kTRegionMaintainTaskStatusValues[4];
extern const char* _kTRegionMaintainTaskStatusNames[4];
extern int _kTRegionMigrateFailedTypeValues[6];
extern const char* _kTRegionMigrateFailedTypeNames[6];
extern int _kTServiceTypeValues[4];
extern const char* _kTServiceTypeNames[4];
extern int _kThrottleTypeValues[6];
extern const char* _kThrottleTypeNames[6];
extern int _kTrainingStateValues[5];
extern const char* _kTrainingStateNames[5];
extern int _kTAggregationTypeValues[45];
extern const char* _kTAggregationTypeNames[45];

// Client-service enumerations.
extern int _kTSProtocolVersionValues[3];
extern const char* _kTSProtocolVersionNames[3];
extern int _kTSConnectionTypeValues[4];
extern const char* _kTSConnectionTypeNames[4];

#endif  // ORVEX_GENERATED_ENUM_ARRAYS_H
