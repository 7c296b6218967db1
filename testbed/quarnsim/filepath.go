package main

// The metadata service's file-path lookup:
//
//	/api/v1/metadata/getfilepath   JSON {"fileid": UUID, "onlyVol": bool};
//	                               answers {"fileid", "filepath", "volume"}
//	                               from what put_metadata recorded: the volume
//	                               is the name of the directory uploaded with
//	                               parent "root" (a walk's root is its volume's
//	                               mount point), the path the names from below
//	                               that root down to the file ("filepath" is
//	                               null when "onlyVol" is true); 404 for an
//	                               identity no file was recorded under (or
//	                               whose folders do not lead to a root)
//
// Tests may also record a file's place directly on the control interface,
// which wins over the uploads:
//
//	PUT    /filepaths   {"fileid", "volume", "filepath": [...]}
//	GET    /filepaths   what was recorded that way
//	DELETE /filepaths   forgets it

import (
	"encoding/json"
	"io"
	"net/http"
	"sync"
)

type filePathReq struct {
	FileID  string `json:"fileid"`
	OnlyVol bool   `json:"onlyVol"`
}

type filePathResp struct {
	FileID   string   `json:"fileid"`
	FilePath []string `json:"filepath"`
	Volume   string   `json:"volume"`
}

// placed holds the places recorded on the control interface.
var placed = struct {
	mu    sync.Mutex
	files map[string]filePathResp // GUARDED_BY(mu)
}{files: map[string]filePathResp{}}

// The deepest folder chain followed; a longer one (or a loop) counts as not found.
const maxFolderDepth = 4096

func init() {
	endpointGroups = append(endpointGroups, registerFilePathEndpoints)
	adminGroups = append(adminGroups, registerFilePathAdmin)
}

func registerFilePathEndpoints(s *Sim) {
	s.Handle(Endpoint{Path: "/api/v1/metadata/getfilepath", Auth: AuthAccess, JSONBody: true,
		Handle: serveGetFilePath})
}

func serveGetFilePath(c *Call) {
	var req filePathReq
	if !c.DecodeJSON(&req) {
		return
	}
	if !uuidText.MatchString(req.FileID) {
		c.Fail(http.StatusBadRequest, "fileid %q is not a UUID", req.FileID)
		return
	}
	resp, ok := lookupFilePath(req.FileID)
	if !ok {
		c.Fail(http.StatusNotFound, "no file recorded under %s", req.FileID)
		return
	}
	if req.OnlyVol {
		resp.FilePath = nil
	}
	c.JSON(http.StatusOK, resp)
}

// lookupFilePath finds a file's volume and path: a place recorded on the
// control interface, else the latest upload of the file and its folders.
func lookupFilePath(id string) (filePathResp, bool) {
	placed.mu.Lock()
	p, ok := placed.files[id]
	placed.mu.Unlock()
	if ok {
		return p, true
	}
	metadata.mu.Lock()
	defer metadata.mu.Unlock()
	latest := func(id string, isFile bool) (metadataEntry, bool) {
		for i := len(metadata.entries) - 1; i >= 0; i-- {
			if e := metadata.entries[i]; e.FileID == id && e.IsFile == isFile {
				return e, true
			}
		}
		return metadataEntry{}, false
	}
	e, ok := latest(id, true)
	if !ok {
		return filePathResp{}, false
	}
	names := []string{e.Name}
	for depth := 0; ; depth++ {
		if depth > maxFolderDepth {
			return filePathResp{}, false
		}
		if e.ParentID == "root" {
			break
		}
		parent, ok := latest(e.ParentID, false)
		if !ok {
			return filePathResp{}, false
		}
		e = parent
		names = append(names, e.Name)
	}
	// names runs from the file up to the root folder, whose name is the volume's.
	volume := names[len(names)-1]
	path := make([]string, 0, len(names)-1)
	for i := len(names) - 2; i >= 0; i-- {
		path = append(path, names[i])
	}
	return filePathResp{FileID: id, FilePath: path, Volume: volume}, true
}

func registerFilePathAdmin(s *Sim, mux *http.ServeMux) {
	mux.HandleFunc("/filepaths", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodPut:
			b, err := io.ReadAll(io.LimitReader(r.Body, 1<<20))
			var p filePathResp
			if err == nil {
				err = json.Unmarshal(b, &p)
			}
			if err != nil || !uuidText.MatchString(p.FileID) {
				http.Error(w, "want {\"fileid\": UUID, \"volume\", \"filepath\"}", http.StatusBadRequest)
				return
			}
			placed.mu.Lock()
			placed.files[p.FileID] = p
			placed.mu.Unlock()
		case http.MethodGet:
			placed.mu.Lock()
			defer placed.mu.Unlock()
			writeJSON(w, placed.files)
		case http.MethodDelete:
			placed.mu.Lock()
			placed.files = map[string]filePathResp{}
			placed.mu.Unlock()
		default:
			http.Error(w, "GET, PUT or DELETE", http.StatusMethodNotAllowed)
		}
	})
}
