package main

// The Mirl-to-Quarn conversion's two calls:
//
//	/api/v1/metadata/updatemetadatamirl
//	    JSON {"type": new name, "parentid": UUID, "isfile": bool, "fileid": UUID}
//	    (else 400); the entry's new name and parent are recorded as a new
//	    metadata record of the entry, so getfilepath answers with the new
//	    place from then on; 404 for an identity no upload recorded
//	/api/v1/policy/jobs/agent_update_mirl_migration_status
//	    JSON object with exactly the keys "completed", "errorstring",
//	    "tierid", "policyid", "schedule" in this order (else 400); kept
//
// Tests read what arrived on the control interface:
//
//	GET    /mirlrenames   the accepted updatemetadatamirl bodies, in order
//	DELETE /mirlrenames   forgets them
//	GET    /mirlstatus    the accepted status reports, in order
//	DELETE /mirlstatus    forgets them

import (
	"bytes"
	"net/http"
	"sync"
)

type mirlRename struct {
	Name     string `json:"type"`
	ParentID string `json:"parentid"`
	IsFile   bool   `json:"isfile"`
	FileID   string `json:"fileid"`
}

type mirlMigrationStatus struct {
	Completed   bool   `json:"completed"`
	ErrorString string `json:"errorstring"`
	TierID      uint32 `json:"tierid"`
	PolicyID    uint32 `json:"policyid"`
	Schedule    string `json:"schedule"`
}

var mirlStatusKeys = []string{"completed", "errorstring", "tierid", "policyid", "schedule"}

var mirlConv = struct {
	mu      sync.Mutex
	renames []mirlRename          // GUARDED_BY(mu)
	reports []mirlMigrationStatus // GUARDED_BY(mu)
}{}

func init() {
	endpointGroups = append(endpointGroups, registerMirlConvEndpoints)
	adminGroups = append(adminGroups, registerMirlConvAdmin)
}

func registerMirlConvEndpoints(s *Sim) {
	s.Handle(Endpoint{Path: "/api/v1/metadata/updatemetadatamirl", Auth: AuthAccess, JSONBody: true,
		Handle: serveUpdateMetadataMirl})
	s.Handle(Endpoint{Path: "/api/v1/policy/jobs/agent_update_mirl_migration_status", Auth: AuthAccess,
		JSONBody: true, Handle: serveMirlMigrationStatus})
}

func serveUpdateMetadataMirl(c *Call) {
	var r mirlRename
	if !c.DecodeJSON(&r) {
		return
	}
	if r.Name == "" || bytes.ContainsAny([]byte(r.Name), "/\x00") || r.Name == "." || r.Name == ".." {
		c.Fail(http.StatusBadRequest, "name %q is not a plain name", r.Name)
		return
	}
	if !uuidText.MatchString(r.FileID) || !uuidText.MatchString(r.ParentID) {
		c.Fail(http.StatusBadRequest, "fileid %q or parentid %q is not a UUID", r.FileID, r.ParentID)
		return
	}
	metadata.mu.Lock()
	var found *metadataEntry
	for i := len(metadata.entries) - 1; i >= 0; i-- {
		if e := metadata.entries[i]; e.FileID == r.FileID && e.IsFile == r.IsFile {
			found = &metadata.entries[i]
			break
		}
	}
	if found != nil {
		e := *found
		e.Name = r.Name
		e.ParentID = r.ParentID
		_, e.ParentKnown = metadata.dirs[r.ParentID]
		metadata.entries = append(metadata.entries, e)
		if !r.IsFile {
			metadata.dirs[r.FileID] = r.Name
		}
	}
	metadata.mu.Unlock()
	if found == nil {
		c.Fail(http.StatusNotFound, "no entry recorded under %s", r.FileID)
		return
	}
	mirlConv.mu.Lock()
	mirlConv.renames = append(mirlConv.renames, r)
	mirlConv.mu.Unlock()
	c.JSON(http.StatusOK, map[string]string{"fileid": r.FileID})
}

func serveMirlMigrationStatus(c *Call) {
	if err := checkReportKeys(c.Body, mirlStatusKeys); err != nil {
		c.Fail(http.StatusBadRequest, "status report: %v", err)
		return
	}
	var st mirlMigrationStatus
	if !c.DecodeJSON(&st) {
		return
	}
	mirlConv.mu.Lock()
	mirlConv.reports = append(mirlConv.reports, st)
	mirlConv.mu.Unlock()
	c.JSON(http.StatusOK, map[string]bool{"received": true})
}

func registerMirlConvAdmin(s *Sim, mux *http.ServeMux) {
	mux.HandleFunc("/mirlrenames", serveRecorded(func() interface{} { return mirlConv.renames },
		func() { mirlConv.renames = nil }))
	mux.HandleFunc("/mirlstatus", serveRecorded(func() interface{} { return mirlConv.reports },
		func() { mirlConv.reports = nil }))
}

// serveRecorded answers GET with what get gives and DELETE by calling clear,
// both under mirlConv.mu.
func serveRecorded(get func() interface{}, clear func()) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		mirlConv.mu.Lock()
		defer mirlConv.mu.Unlock()
		switch r.Method {
		case http.MethodGet:
			writeJSON(w, get())
		case http.MethodDelete:
			clear()
		default:
			http.Error(w, "GET or DELETE", http.StatusMethodNotAllowed)
		}
	}
}
