package main

// The file-status ("move on modify") side of the server: the report of a
// queued check, and a control call that gives a stored file's chunk list in
// the form the server sends it to the agent in a file-status request.
//
//	/api/v1/policy/ttl/update_ttl_info   JSON object with exactly the keys "fileid", "path", "volname",
//	                                     "name", "err", "modified" in this order ("path" an array of
//	                                     texts or null, "err" null or an object, "modified" a bool;
//	                                     else 400); answers 200 {"status":"updated"} and keeps the
//	                                     body as sent (fault scripts give other answers)
//
// Control interface:
//
//	GET    /ttl                     the reports accepted, in arrival order, each as sent
//	DELETE /ttl                     forgets them
//	GET    /chunklist?fileid=UUID   [{"ChunkID","Offset","Hash"}...]: the stored chunk list of the
//	                                file in stored order, "Hash" the standard Base64 of the MD5 of
//	                                the chunk's bytes; 404 for an unknown file, 409 when the list is
//	                                raw text or a chunk's bytes are not kept

import (
	"crypto/md5"
	"encoding/base64"
	"encoding/json"
	"net/http"
	"sync"
)

// The keys of a report, in the only order accepted.
var ttlReportKeys = []string{"fileid", "path", "volname", "name", "err", "modified"}

type ttlReport struct {
	FileID   string           `json:"fileid"`
	Path     []string         `json:"path"`
	VolName  string           `json:"volname"`
	Name     string           `json:"name"`
	Err      *json.RawMessage `json:"err"`
	Modified bool             `json:"modified"`
}

// fileStatusChunk is one element of a file-status request's chunk list.
type fileStatusChunk struct {
	ChunkID string
	Offset  int64
	Hash    string
}

var ttlReports = struct {
	mu      sync.Mutex
	reports []json.RawMessage // GUARDED_BY(mu)
}{}

func init() {
	endpointGroups = append(endpointGroups, registerFileStatusEndpoints)
	adminGroups = append(adminGroups, registerFileStatusAdmin)
}

func registerFileStatusEndpoints(s *Sim) {
	s.Handle(Endpoint{Path: "/api/v1/policy/ttl/update_ttl_info", Auth: AuthAccess, JSONBody: true,
		Handle: serveTTLReport})
}

func serveTTLReport(c *Call) {
	if err := checkReportKeys(c.Body, ttlReportKeys); err != nil {
		c.Fail(http.StatusBadRequest, "%v", err)
		return
	}
	var r ttlReport
	if err := json.Unmarshal(c.Body, &r); err != nil {
		c.Fail(http.StatusBadRequest, "report: %v", err)
		return
	}
	if r.Err != nil && string(*r.Err) != "null" && (len(*r.Err) == 0 || (*r.Err)[0] != '{') {
		c.Fail(http.StatusBadRequest, "report: \"err\" is %s, want null or an object", string(*r.Err))
		return
	}
	ttlReports.mu.Lock()
	ttlReports.reports = append(ttlReports.reports, append(json.RawMessage(nil), c.Body...))
	ttlReports.mu.Unlock()
	c.JSON(http.StatusOK, map[string]string{"status": "updated"})
}

// chunkList builds the list of a stored file; an HTTP status and text on failure.
func chunkList(id string) ([]fileStatusChunk, int, string) {
	objects.mu.Lock()
	defer objects.mu.Unlock()
	f := objects.files[id]
	if f == nil {
		return nil, http.StatusNotFound, "no file stored under " + id
	}
	if f.Raw != nil {
		return nil, http.StatusConflict, "the file's list is stored as raw text"
	}
	out := []fileStatusChunk{}
	for _, e := range f.Chunks {
		ch := objects.chunks[e.ChunkID]
		if ch == nil || ch.Data == nil {
			return nil, http.StatusConflict, "the bytes of chunk " + e.ChunkID + " are not kept"
		}
		sum := md5.Sum(ch.Data)
		out = append(out, fileStatusChunk{ChunkID: e.ChunkID, Offset: e.Offset,
			Hash: base64.StdEncoding.EncodeToString(sum[:])})
	}
	return out, http.StatusOK, ""
}

func registerFileStatusAdmin(s *Sim, mux *http.ServeMux) {
	mux.HandleFunc("/ttl", func(w http.ResponseWriter, r *http.Request) {
		ttlReports.mu.Lock()
		defer ttlReports.mu.Unlock()
		switch r.Method {
		case http.MethodGet:
			out := ttlReports.reports
			if out == nil {
				out = []json.RawMessage{}
			}
			writeJSON(w, out)
		case http.MethodDelete:
			ttlReports.reports = nil
		default:
			http.Error(w, "GET or DELETE", http.StatusMethodNotAllowed)
		}
	})
	mux.HandleFunc("/chunklist", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodGet {
			http.Error(w, "GET", http.StatusMethodNotAllowed)
			return
		}
		id := r.URL.Query().Get("fileid")
		if !uuidText.MatchString(id) {
			http.Error(w, "want ?fileid=UUID", http.StatusBadRequest)
			return
		}
		list, status, text := chunkList(id)
		if status != http.StatusOK {
			http.Error(w, text, status)
			return
		}
		writeJSON(w, list)
	})
}
